#pragma once
// Sets of relays named by nickname, identity, address pattern or country,
// as options such as ExitNodes and ExcludeNodes give them.

#include "lib/malloc/malloc.h"

struct smartlist_t;
struct strmap_t;
struct digestmap_t;
struct bitarray_t;

struct routerset_t {
  // The entries as written, each trimmed: the text form of the set.
  smartlist_t *list;
  // Lower-case nicknames (non-null marker values).
  strmap_t *names;
  // 20-byte identity digests.
  digestmap_t *digests;
  // One reject rule per address pattern.
  smartlist_t *policies;
  char *description;
  // Lower-case two-letter country codes.
  smartlist_t *country_names;
  int n_countries;
  bitarray_t *countries;
};

// A new empty set.
[[nodiscard]] routerset_t *routerset_new(void);
// Adds the comma-separated entries of `s` to the set. 0, or -1 when an
// entry was malformed (the set keeps what parsed). `description` names the
// set in log lines.
int routerset_parse(routerset_t *target, const char *s, const char *description);
// The entries joined by ","; "" for a null set. The caller owns the text.
[[nodiscard]] char *routerset_to_string(const routerset_t *set);
// 1 when an entry names a country ("{cc}"), so matching needs GeoIP data.
int routerset_needs_geoip(const routerset_t *set);
// 1 when both sets hold the same entries in the same order; null equals an
// empty set.
int routerset_equal(const routerset_t *old, const routerset_t *new_);
// Accepts null.
void routerset_free_(routerset_t *routerset);
#define routerset_free(rs) FREE_AND_NULL(routerset_free_, (rs))

struct node_t;
// Whether the set names the node (null set: no).
int routerset_contains_node(const routerset_t *set, const node_t *node);
// Appends every node of `routerset` not in `excludeset` (running ones
// only when asked) to `out`.
void routerset_get_all_nodes(smartlist_t *out, const routerset_t *routerset,
                             const routerset_t *excludeset, int running_only);
