#pragma once
// Sets of relays named by nickname, identity, address pattern or country,
// as options such as ExitNodes and ExcludeNodes give them. Membership is a
// strength: 4 by nickname or identity, 3 by address pattern, 2 by country,
// 0 none; most callers use it as a truth value.

#include <cstdint>

#include "lib/container/bitarray.h"
#include "lib/geoip/country.h"
#include "lib/malloc/malloc.h"

struct digestmap_t;
struct extend_info_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;
struct smartlist_t;
struct strmap_t;
struct zub_addr_t;

struct routerset_t {
  // The entries as written, each trimmed: the text form of the set.
  smartlist_t *list;
  // Lower-case nicknames (non-null marker values).
  strmap_t *names;
  // 20-byte identity digests.
  digestmap_t *digests;
  // One reject rule per address pattern (addr_policy_t).
  smartlist_t *policies;
  char *description;
  // Lower-case two-letter country codes.
  smartlist_t *country_names;
  // Countries GeoIP knew when `countries` was built; 0 without GeoIP data.
  int n_countries;
  // Bit i set when country index i is in the set; null without GeoIP data.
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
// Adds the entries of `source` (null: none) to `target` (required).
void routerset_union(routerset_t *target, const routerset_t *source);
// 1 when an entry names a country ("{cc}"), so matching needs GeoIP data.
int routerset_needs_geoip(const routerset_t *set);
// 1 when the set names relays only by nickname or identity.
int routerset_is_list(const routerset_t *set);
// 1 for a null set or one without entries.
int routerset_is_empty(const routerset_t *set);
// The number of entries; 0 for null.
int routerset_len(const routerset_t *set);
// 1 when both sets hold the same entries in the same order; null equals an
// empty set.
int routerset_equal(const routerset_t *old, const routerset_t *new_);

// The strength with which the set holds a relay at `addr`:`orport` (addr
// may be null) with that nickname and 20-byte identity (either may be
// null), in country `country` (-1: look the address up).
int routerset_contains(const routerset_t *set, const zub_addr_t *addr, uint16_t orport,
                       const char *nickname, const char *id_digest, country_t country);
int routerset_contains_router(const routerset_t *set, const routerinfo_t *ri, country_t country);
int routerset_contains_routerstatus(const routerset_t *set, const routerstatus_t *rs,
                                    country_t country);
int routerset_contains_extendinfo(const routerset_t *set, const extend_info_t *ei);
// Through the node's consensus entry, else its descriptor; 0 with neither.
int routerset_contains_node(const routerset_t *set, const node_t *node);

// Adds to `out` (required) every node of the set that `excludeset` does not
// hold, running ones only when asked.
void routerset_get_all_nodes(smartlist_t *out, const routerset_t *routerset,
                             const routerset_t *excludeset, int running_only);
// Removes every node the set holds from `lst` (required); order is not kept.
void routerset_subtract_nodes(smartlist_t *lst, const routerset_t *routerset);

// Rebuilds the country bits from the current GeoIP data.
void routerset_refresh_countries(routerset_t *target);
// Makes *setp (created when null, unless only_if_some_cc_set) also hold the
// unknown country "??" and anonymous proxies "A1" when GeoIP knows them.
// 1 when anything was added.
int routerset_add_unknown_ccs(routerset_t **setp, int only_if_some_cc_set);

// Accepts null.
void routerset_free_(routerset_t *routerset);
#define routerset_free(rs) FREE_AND_NULL(routerset_free_, (rs))
