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
// 1 when the descriptor (null allowed) has a curve25519 onion key that is
// not all zero.
int routerinfo_has_curve25519_onion_key(const routerinfo_t *ri);
// 1 when both descriptors have the same IPv4 address and OR port and the
// same IPv6 address (exact comparison) and IPv6 OR port.
int routers_have_same_or_addrs(const routerinfo_t *r1, const routerinfo_t *r2);

// ---- Candidates for path selection ----

// Whether the reachable-address rules can be ignored for OR (directory)
// connections: always for a relay; never when an address preference is
// asked for; otherwise unless those rules restrict the connections.
int router_skip_or_reachability(const or_options_t *options, int try_ip_pref);
int router_skip_dir_reachability(const or_options_t *options, int try_ip_pref);
// Appends to `sl`, in node-list order, every running and valid node usable
// on a circuit: general purpose, reliable enough for the needs given, able
// to take EXTEND2 cells and ntor handshakes, with its preferred descriptor
// when `need_desc`, and, for a direct connection, reachable under the
// address rules.
void router_add_running_nodes_to_smartlist(smartlist_t *sl, int need_uptime, int need_capacity,
                                           int need_guard, int need_desc, int pref_addr,
                                           int direct_conn);
