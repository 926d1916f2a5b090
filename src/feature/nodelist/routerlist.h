#pragma once
// Small relay queries of path selection: which running nodes qualify,
// whether reachability rules apply, address and key predicates on
// descriptors, and the "$hex~nickname" relay-name syntax.

#include <cstdint>

#include "lib/crypt_ops/crypto_digest.h"

struct or_options_t;
struct routerinfo_t;
struct routerstatus_t;
struct smartlist_t;

// ---- Relay names: "$", 40 hex digits, then optionally "=" or "~" and a
// nickname ----

// Decodes `hexdigest` (one leading "$" allowed) into `digest_out`. With a
// qualifier, "=" or "~" goes to *nickname_qualifier_char_out and the nickname
// after it (at most 19 characters) to `nickname_out`; with exactly 40 digits
// both are left as they were. 0, or -1 for a malformed name.
[[nodiscard]] int hex_digest_nickname_decode(const char *hexdigest, char *digest_out,
                                             char *nickname_qualifier_char_out,
                                             char *nickname_out);
// 1 when `hexdigest` names the relay with `identity_digest` (20 bytes): a
// "~" qualifier also needs `nickname`, equal ignoring case; a "=" qualifier
// never matches. 0 otherwise, also for a malformed name.
int hex_digest_nickname_matches(const char *hexdigest, const char *identity_digest,
                                const char *nickname);
// Decodes the first 40 hex digits of `hexdigest` (one leading "$" allowed)
// into 20 bytes. 0, or -1 when there are fewer than 40 or one is not hex.
[[nodiscard]] int hexdigest_to_digest(const char *hexdigest, char *digest);

// ---- Descriptor and consensus-entry predicates ----

// 1 when the entry's protocol list is known and says EXTEND2 cells are
// supported; `allow_unknown` when the list (or the entry) is absent.
int routerstatus_version_supports_extend2_cells(const routerstatus_t *rs, int allow_unknown);
