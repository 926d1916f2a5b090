#pragma once
// Small relay queries of path selection: which running nodes qualify,
// whether reachability rules apply, address and key predicates on
// descriptors, and the "$hex~nickname" relay-name syntax.

#include <cstdint>
#include <ctime>

#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/net/address.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

struct crypto_pk_t;
struct desc_store_t;
struct extrainfo_t;
struct or_options_t;
struct routerinfo_t;
struct routerlist_t;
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
// 1 when `orport` is the descriptor's IPv4 or IPv6 OR address and port.
int router_has_orport(const routerinfo_t *ri, const zub_addr_port_t *orport);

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

// ---- The router list: current and old descriptors, extra-info documents
// ----

// Result of every add. Grouped by WRA_WAS_ADDED, WRA_WAS_OUTDATED and
// WRA_NEVER_DOWNLOADABLE.
enum was_router_added_t : int {
  ROUTER_ADDED_SUCCESSFULLY = 1,
  ROUTER_BAD_EI = -1,
  ROUTER_IS_ALREADY_KNOWN = -2,
  ROUTER_NOT_IN_CONSENSUS = -3,
  ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS = -4,
  ROUTER_AUTHDIR_REJECTS = -5,
  ROUTER_WAS_NOT_WANTED = -6,
  ROUTER_WAS_TOO_OLD = -7,
  ROUTER_CERTS_EXPIRED = -8,
};
inline bool WRA_WAS_ADDED(was_router_added_t s) { return s == ROUTER_ADDED_SUCCESSFULLY; }
inline bool WRA_WAS_OUTDATED(was_router_added_t s)
{
  return s == ROUTER_IS_ALREADY_KNOWN || s == ROUTER_NOT_IN_CONSENSUS ||
         s == ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS || s == ROUTER_WAS_TOO_OLD ||
         s == ROUTER_CERTS_EXPIRED;
}
inline bool WRA_NEVER_DOWNLOADABLE(was_router_added_t s)
{
  return s == ROUTER_BAD_EI || s == ROUTER_AUTHDIR_REJECTS || s == ROUTER_WAS_TOO_OLD ||
         s == ROUTER_CERTS_EXPIRED;
}

// The list, created empty on first use.
routerlist_t *router_get_routerlist(void);
// Lookups; null while the list does not exist. A null digest is an internal
// error.
routerinfo_t *router_get_mutable_by_digest(const char *digest);
const routerinfo_t *router_get_by_id_digest(const char *digest);
signed_descriptor_t *router_get_by_descriptor_digest(const char *digest);
signed_descriptor_t *router_get_by_extrainfo_digest(const char *digest);
signed_descriptor_t *extrainfo_get_by_descriptor_digest(const char *digest);

// The text of a held document, without or with its annotation lines. Not
// NUL-terminated when it comes from the mapped store file; its length is
// signed_descriptor_len (plus annotations_len with annotations).
const char *signed_descriptor_get_body(const signed_descriptor_t *desc);
const char *signed_descriptor_get_annotations(const signed_descriptor_t *desc);
const char *signed_descriptor_get_body_impl(const signed_descriptor_t *desc,
                                            int with_annotations);

// Takes ownership of `router`: on any result but ROUTER_ADDED_SUCCESSFULLY it
// is freed or filed among the old descriptors. *msg (mandatory) gets a
// static text or null.
was_router_added_t router_add_to_routerlist(routerinfo_t *router, const char **msg,
                                            int from_cache, int from_fetch);
// Takes ownership of `ei`. 1, -1 (bogus) or -3. `msg` may be null.
was_router_added_t router_add_extrainfo_to_routerlist(extrainfo_t *ei, const char **msg,
                                                      int from_cache, int from_fetch);
// 0 when `ei` fits the descriptor `sd` whose identity key is `identity_pkey`;
// 1 or -1 (the document is newer) otherwise, with the reason in *msg.
int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *identity_pkey, extrainfo_t *ei,
                                           signed_descriptor_t *sd, const char **msg);
// Parses and adds every descriptor of [s, eos) (eos null: to the NUL). With
// `requested_fingerprints` (hex digests: of descriptors with
// `descriptor_digests`, else of identities) only those are taken, and each
// one taken or found unparseable leaves the list. The number added.
int router_load_routers_from_string(const char *s, const char *eos,
                                    saved_location_t saved_location,
                                    smartlist_t *requested_fingerprints, int descriptor_digests,
                                    const char *prepend_annotations);
void router_load_extrainfo_from_string(const char *s, const char *eos,
                                       saved_location_t saved_location,
                                       smartlist_t *requested_fingerprints,
                                       int descriptor_digests);
// The controller's descriptor upload: 1 added, 0 refused (reason in *msg),
// -1 unparseable.
int router_load_single_router(const char *s, uint8_t purpose, int cache, const char **msg);
// The controller event and the bridge and reachability notifications for
// descriptors just added.
void routerlist_descriptors_added(smartlist_t *sl, int from_cache);

// Removing; with `make_old` a directory cache keeps the descriptor as an old
// one.
void routerlist_remove(routerlist_t *rl, routerinfo_t *ri, int make_old, time_t now);
// idx -1: the header's own index.
void routerlist_remove_old(routerlist_t *rl, signed_descriptor_t *sd, int idx);
// Reduces a general-purpose descriptor to its header, freeing the rest.
signed_descriptor_t *signed_descriptor_from_routerinfo(routerinfo_t *ri);
// Moves the header of `src` into `dest` (which must differ); src keeps no
// text or certificate.
void signed_descriptor_move(signed_descriptor_t *dest, signed_descriptor_t *src);

void signed_descriptor_free_(signed_descriptor_t *sd);
#define signed_descriptor_free(sd) FREE_AND_NULL(signed_descriptor_free_, (sd))
void extrainfo_free_void(void *e);
void routerlist_free_(routerlist_t *rl);
#define routerlist_free(rl) FREE_AND_NULL(routerlist_free_, (rl))
// Frees the list, the directory-server lists and the certificate store.
void routerlist_free_all(void);

// Stops the process when a map disagrees with a list.
void routerlist_assert_ok(const routerlist_t *rl);
void routerlist_reset_warnings(void);
void dump_routerlist_mem_usage(int severity);

// ---- Descriptor store files ----

#define REBUILD_STORE_FORCE 1
#define REBUILD_STORE_KEEP_OLD 2

// Appends the document's entry to the store's journal; 0 or -1 (header
// unchanged).
int signed_desc_append_to_journal(signed_descriptor_t *desc, desc_store_t *store);
// Rewrites the store file from every held document when the journal or the
// dead text grew past its threshold (always with REBUILD_STORE_FORCE). 0, or
// -1 with files, mapping, offsets and texts as they were.
int router_rebuild_store(int flags, desc_store_t *store);
// Start-up load of both stores; 0, or -1 when one failed.
int router_reload_router_list(void);
int router_reload_router_list_impl(desc_store_t *store);

// ---- Descriptor comparisons and bandwidth ----

// 1 when two descriptors of one relay (both required) differ only in what
// need not be re-published: published within 2 hours of each other, with
// uptimes that agree to 6 hours or 5 per cent, and every other field equal
// (capacities within a factor of two).
int router_differences_are_cosmetic(const routerinfo_t *r1, const routerinfo_t *r2);
// Bytes per second: the smaller of the rate and the observed capacity; the
// capped form never says more than 10,000,000.
uint32_t router_get_advertised_bandwidth(const routerinfo_t *router);
uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *router);

// ---- Cleaning ----

// Forgets descriptors that are too old and no longer listed, keeps at most
// one or two old descriptors per relay beyond the listed ones, then offers
// both stores a rebuild. The descriptor-check event's periodic step.
void routerlist_remove_old_routers(void);

// ---- Small conveniences ----

// Our own descriptor as the router list holds it (router_is_me), or null,
// also without a list.
const routerinfo_t *routerlist_find_my_routerinfo(void);
// Recomputes the countries of the node-selecting option sets (EntryNodes,
// ExitNodes, ExcludeNodes, ExcludeExitNodes and their union) and of every
// node, once new GeoIP data is loaded.
void refresh_all_country_info(void);

// 1 when the descriptor was published before the approximate time minus
// `seconds`.
int router_descriptor_is_older_than(const routerinfo_t *router, int seconds);
// The descriptor's reject-everything bit.
int router_exit_policy_rejects_all(const routerinfo_t *router);
// Sorts a list of routerinfo_t by identity digest, bytewise ascending.
void routers_sort_by_identity(smartlist_t *routers);
// "Contact %s, Platform %s", both escaped, for log lines; the buffer lives
// until the next call. Null for null, which only frees the buffer.
const char *esc_router_info(const routerinfo_t *router);
