#pragma once
// Sub-protocol version lists ("Link=1-5 Relay=1-2 ..."): parsing, encoding,
// support checks against a list or against this program, the consensus vote
// over the authorities' lists, and the lists implied by old versions.

#include <cstdint>

#include "lib/malloc/malloc.h"

struct smartlist_t;

enum protocol_type_t : int {
  PRT_LINK = 0,
  PRT_LINKAUTH = 1,
  PRT_RELAY = 2,
  PRT_DIRCACHE = 3,
  PRT_HSDIR = 4,
  PRT_HSINTRO = 5,
  PRT_HSREND = 6,
  PRT_DESC = 7,
  PRT_MICRODESC = 8,
  PRT_CONS = 9,
};
#define N_PROTOCOL_TYPES 10

// Longest protocol name a list may carry.
#define MAX_PROTOCOL_NAME_LENGTH 100
// Most single versions one authority's list may name in a vote.
#define MAX_PROTOCOLS_TO_EXPAND (1 << 16)
// Largest version number a list may name.
#define MAX_PROTOCOL_VERSION 4294967294u

struct proto_range_t {
  uint32_t low;
  uint32_t high;  // inclusive
};

struct proto_entry_t {
  char *name;           // owned
  smartlist_t *ranges;  // owned proto_range_t
};

// A new list of entries (empty for an empty text), or null when any entry
// is invalid. Free with proto_entry_free on each entry and smartlist_free.
[[nodiscard]] smartlist_t *parse_protocol_list(const char *s);
// One entry of [s, end), or null.
[[nodiscard]] proto_entry_t *parse_single_entry(const char *s, const char *end);
void proto_entry_free_(proto_entry_t *entry);
#define proto_entry_free(e) FREE_AND_NULL(proto_entry_free_, (e))
// Appends "name=" and the ranges ("3", "1-5") joined by "," as new texts.
void proto_entry_encode_into(smartlist_t *chunks, const proto_entry_t *entry);
// The entries encoded and joined by single blanks; the caller owns it.
[[nodiscard]] char *encode_protocol_list(const smartlist_t *entries);

// The protocol's name, or "UNKNOWN" (after a one-time bug report).
const char *protocol_type_to_str(protocol_type_t pr);

// 1 when an entry named like `pr` (ignoring case) holds `ver`.
int protocol_list_contains(const smartlist_t *protos, protocol_type_t pr, uint32_t ver);
// 1 when the list text supports the version; 0 also for an unparseable text.
int protocol_list_supports_protocol(const char *list, protocol_type_t tp, uint32_t version);
// 1 when a matching entry has a range reaching `version` or above.
int protocol_list_supports_protocol_or_later(const char *list, protocol_type_t tp,
                                             uint32_t version);

// What this program speaks.
const char *protover_get_supported_protocols(void);
int protover_is_supported_here(protocol_type_t pr, uint32_t ver);
// 1 when everything `s` names (null: nothing) is supported here. Otherwise 0,
// and *missing_out (when given) a new text of what is missing.
int protover_all_supported(const char *s, char **missing_out);
// The consensus line: each version named by at least `threshold` of the
// vote texts. A new text.
[[nodiscard]] char *protover_compute_vote(const smartlist_t *list_of_proto_strings,
                                          int threshold);
// The list a relay of that platform speaks when it states none; constant.
const char *protover_compute_for_old_zub(const char *version);
// 1 when the text does not parse as a list (too long a name among others).
int protover_contains_long_protocol_names(const char *s);

void protover_free_all(void);
