#pragma once
// The relay's RSA and curve25519 keys: its identity key and digest, the
// client-side TLS key, the current and previous onion keys with their
// rotation and expiry, an authority's signing key and certificate, the
// fingerprint files and the TLS context built from them. Everything here is
// for the main thread, except the copies the handshake workers take of the
// onion keys (dup_onion_keys), which hold the key lock.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"

struct authority_cert_t;
struct crypto_pk_t;
struct curve25519_keypair_t;
struct di_digest256_map_t;
struct ed25519_public_key_t;
struct or_options_t;
struct or_state_t;
struct routerinfo_t;
struct extrainfo_t;
struct smartlist_t;
struct zub_addr_t;
struct dir_connection_t;

// What the relay's keys need of the configuration layer above: the key
// directory made private, the state file's record (the onion keys'
// rotation time) and the ports configured for advertising; and of the
// directory authority above it, its approved routers.
struct router_hooks_t {
  // The shared writer of authentication cookie files (`header` then
  // `cookie_len` random bytes, made once per process).
  zub_hook<int(const char *fname, const char *header, int cookie_len, int group_readable,
               uint8_t **cookie_out, int *cookie_is_set)>
      init_cookie_authentication;
  zub_hook<int(const or_options_t *options)> create_keys_directory;
  zub_hook<int()> or_state_loaded;
  zub_hook<or_state_t *()> get_or_state;
  zub_hook<void(or_state_t *state, time_t when)> or_state_mark_dirty;
  zub_hook<int(int listener_type, int address_family)> get_first_advertised_port_by_type_af;
  // What our own descriptor is built from: our address as last resolved
  // or resolved afresh, the configured ports, whether the default
  // authorities are in use, and whether the exit resolver is usable.
  zub_hook<uint32_t()> get_last_resolved_addr;
  zub_hook<int(int warn_severity, const or_options_t *options, uint32_t *addr_out,
               const char **method_out, char **hostname_out)>
      resolve_my_address;
  zub_hook<smartlist_t *()> get_configured_ports;
  zub_hook<int(const or_options_t *options)> using_default_dir_authorities;
  zub_hook<int()> dns_seems_to_be_broken;
  zub_hook<int()> has_dns_init_failed;
  // Whether a configured port of the type listens on the address (host
  // order) and port, a wildcard address counting when asked; the address
  // of the first advertised one of the type and family.
  zub_hook<int(int listener_type, uint32_t addr, int port, int check_wildcard)>
      port_exists_by_type_addr32h_port;
  zub_hook<const zub_addr_t *(int listener_type, int address_family)>
      get_first_advertised_addr_by_type_af;
  // The bandwidth we advertise (bytes per second).
  zub_hook<uint32_t(const or_options_t *options)> get_effective_bwrate;
  zub_hook<uint32_t(const or_options_t *options)> get_effective_bwburst;
  // A directory authority's approved-routers list is read before its keys,
  // and its own relay is approved once the identity key exists.
  zub_hook<int()> dirserv_load_fingerprint_file;
  zub_hook<int(crypto_pk_t *pk)> dirserv_add_own_fingerprint;
  // Offers a descriptor (taken over) to the authority's own directory: a
  // was_router_added_t, with a static message.
  zub_hook<int(routerinfo_t *ri, const char **msg, const char *source)> dirserv_add_descriptor;
};
router_hooks_t *router_hooks(void);
void router_hooks_reset(void);

// The 20-byte SHA-1 digest of our RSA identity key, held for the life of
// the process; all zero before a key is set. Never fails.
const uint8_t *router_get_my_id_digest(void);
// 1 when we have an identity key and `digest` (20 bytes) is its digest.
int router_digest_is_me(const char *digest);
// 1 when the descriptor's identity is ours (see router_digest_is_me).
int router_is_me(const routerinfo_t *router);
// 1 when `id` is our Ed25519 master identity key; 0 for null or before the
// key is loaded.
int router_ed25519_id_is_me(const ed25519_public_key_t *id);
// 1 when `digest` (20 bytes) is the document digest of our current
// extra-info.
int router_extrainfo_digest_is_me(const char *digest);

// Errors of building our descriptor.
#define RI_ERR_NO_ADDRESS (-1)
#define RI_ERR_UNPARSEABLE (-2)
#define RI_ERR_NOT_SERVER (-3)
#define RI_ERR_DIGEST (-4)
#define RI_ERR_GENERATE (-5)
#define RI_ERR_REBUILDING (-6)
// The text of such an error; any other value is fatal.
const char *routerinfo_err_to_string(int err);
// 1 when the error may clear by itself: all but RI_ERR_NOT_SERVER.
int routerinfo_err_is_transient(int err);

// The IPv4 address to publish (host order): the last one resolved, else
// (unless `cache_only`) one resolved now. 0, or -1 when none is known.
int router_pick_published_address(const or_options_t *options, uint32_t *addr_out,
                                  int cache_only);
// A new descriptor of this relay and its extra-info document, written and
// signed: nickname, keys, addresses and ports, platform, bandwidth, exit
// policy, family. *e_out stays null when the extra-info document could not
// be written. 0, or RI_ERR_NO_ADDRESS, RI_ERR_DIGEST or RI_ERR_GENERATE.
int router_build_fresh_descriptor(routerinfo_t **r_out, extrainfo_t **e_out);
// Rebuilds our descriptor when it is dirty or `force`: 0, RI_ERR_REBUILDING
// without an address or an ORPort to publish (then not retried until
// marked dirty again), or a build error (the old descriptor stays).
int router_rebuild_descriptor(int force);
// Our current descriptor, rebuilt first when dirty, or null with the
// error in *err (0 on success; err may be null).
const routerinfo_t *router_get_my_routerinfo_with_err(int *err);
// This relay's own current descriptor, or null (not a relay, or none could
// be built). Not owned by the caller.
const routerinfo_t *router_get_my_routerinfo(void);
// Our current extra-info document (rebuilt first when dirty), or null: not
// a relay, the rebuild failed, or the document could not be written.
const extrainfo_t *router_get_my_extrainfo(void);
// Why the current descriptor was built.
const char *router_get_descriptor_gen_reason(void);
// The periodic checks: a descriptor 18 hours old, or one the consensus
// lists as old or not at all (after 90 minutes); a changed observed
// bandwidth during the first day; a changed address.
void mark_my_descriptor_dirty_if_too_old(time_t now);
void check_descriptor_bandwidth_changed(time_t now);
void check_descriptor_ipaddress_changed(time_t now);
// The X-Your-Address-Is value a directory answered `d_conn` with.
void router_new_address_suggestion(const char *suggestion, const dir_connection_t *d_conn);
// Rebuilds when dirty and decides whether we may publish (our ports known
// reachable, or an authority); uploads when we may and the rebuild
// succeeded.
void consider_publishable_server(int force);
// Posts our descriptor and extra-info to the authorities when a rebuild
// asked for it, or `force`.
void router_upload_dir_desc_to_dirservers(int force);
// Forgets which family members were warned about.
void router_reset_warnings(void);
// The descriptor's exit policy as rule lines in descriptor form, one per
// line, or "reject *:*" when it has none or rejects everything. The caller
// frees the text; null when a rule does not fit a line.
[[nodiscard]] char *router_dump_exit_policy_to_string(const routerinfo_t *router,
                                                      int include_ipv4, int include_ipv6);
// The text of our descriptor, built when needed, or null. Not owned by the
// caller.
const char *router_get_my_descriptor(void);
// 1 when our descriptor's exit policy rejects everything, -1 without a
// descriptor, else 0.
int router_my_exit_policy_is_reject_star(void);
// 0 when our descriptor's exit policy accepts the address and port, 1 when
// it refuses them, -1 without a descriptor or for a null address or one of
// another family.
struct zub_addr_t;
int router_compare_to_my_exit_policy(const zub_addr_t *addr, uint16_t port);
// Asks for our descriptor to be rebuilt and published; the first reason
// since the last rebuild is kept.
void mark_my_descriptor_dirty(const char *reason);
// The reason kept by mark_my_descriptor_dirty, or null when the descriptor
// is clean.
const char *router_get_descriptor_dirty_reason(void);

// Replaces the identity key (taking ownership, freeing the old one) and
// recomputes its digest.
void set_server_identity_key(crypto_pk_t *k);
// The identity key; fatal when none is set or outside server mode.
crypto_pk_t *get_server_identity_key(void);
// 1 in server mode with an identity key set.
int server_identity_key_is_set(void);
// The same for the key on the client side of TLS links; the getter requires
// a key.
void set_client_identity_key(crypto_pk_t *k);
crypto_pk_t *get_tlsclient_identity_key(void);
int client_identity_key_is_set(void);
// The current TAP onion key; fatal when none is set. Main thread only.
crypto_pk_t *get_onion_key(void);
// When the current onion keys were set.
time_t get_onion_key_set_at(void);
// An authority's own v3 signing key and certificate, and the legacy pair;
// null when absent. Not owned by the caller.
authority_cert_t *get_my_v3_authority_cert(void);
crypto_pk_t *get_my_v3_authority_signing_key(void);
authority_cert_t *get_my_v3_legacy_cert(void);
crypto_pk_t *get_my_v3_legacy_signing_key(void);
// How long an onion key is used and how long the replaced one is still
// accepted, in seconds, from the consensus parameters.
int get_onion_key_lifetime(void);
int get_onion_key_grace_period(void);


// Loads or creates every key the options call for, then builds the TLS
// context and writes the fingerprint files. 0, or -1 after an error.
int init_keys(void);
// For a process that does not relay: a fresh client TLS key and the TLS
// context. 0 or -1.
int init_keys_client(void);
// The crypto set-up shared by both. 0 or -1.
int init_keys_common(void);
// The RSA private key in `fname`, created (1024 bits) when the file is
// missing or empty and `generate` is set; null after logging at `severity`.
// The caller owns the key.
[[nodiscard]] crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity,
                                              int log_greeting);
// The same for a tagged curve25519 key-pair file whose tag must be `tag`.
// A missing file without `generate` leaves *keys_out zero and gives 0.
// 0 or -1.
int init_curve25519_keypair_from_file(curve25519_keypair_t *keys_out, const char *fname,
                                      int generate, int severity, const char *tag);
// Loads an authority's signing key and certificate ("legacy_" ones when
// `legacy`). On success they replace *key_out and *cert_out (freeing what
// those held); on failure neither changes. 0 or -1.
int load_authority_keyset(int legacy, crypto_pk_t **key_out, authority_cert_t **cert_out);
// Rebuilds the TLS context from our keys with a fresh certificate lifetime.
// 0 or -1.
int router_initialize_tls_context(void);
// Writes "fingerprint" (or "hashed-fingerprint") in the data directory,
// unless it already holds the right line. 0 or -1.
int router_write_fingerprint(int hashed);
// Replaces the onion keys with new ones, keeping the current ones as the
// previous keys; on failure the keys in memory stay as they were.
void rotate_onion_key(void);
// Drops the previous onion keys and their ".old" files.
void expire_old_onion_keys(void);
// Under the key lock, independent full copies of the current and the
// previous TAP onion key, null for one that does not exist. The caller owns
// them. Both outputs are required.
void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out);
// A new map from the public key of the current and of the previous ntor
// onion key to a new copy of its key pair; a pair whose public key is all
// zero is left out, and with neither the result is null. The caller owns the
// map and the pairs. Main thread only.
[[nodiscard]] di_digest256_map_t *construct_ntor_key_map(void);
// Wipes and frees each pair, then the map; accepts null.
void ntor_key_map_free_(di_digest256_map_t *map);
#define ntor_key_map_free(map) FREE_AND_NULL(ntor_key_map_free_, (map))
// Warns an authority whose v3 certificate expires soon, at most as often
// as the time left calls for.
void v3_authority_check_key_expiry(void);
// Frees every key and certificate held here, and our descriptor.
void router_free_all(void);
// Frees our descriptor and forgets why it was built.
void router_desc_free_all(void);

struct curve25519_keypair_t;
struct ed25519_keypair_t;
// The text of `router`, signed with `ident_key` (which must be its identity
// key) and, with `signing_keypair` and a certificate in the descriptor,
// with Ed25519 and both onion-key cross-certificates (`tap_key` and
// `ntor_keypair` may be null: no cross-certificate of that key). Checked by
// parsing it back. A new text, or null after logging.
[[nodiscard]] char *router_dump_router_to_string(routerinfo_t *router, const crypto_pk_t *ident_key,
                                                 const crypto_pk_t *tap_key,
                                                 const curve25519_keypair_t *ntor_keypair,
                                                 const ed25519_keypair_t *signing_keypair);
// The same for an extra-info document, with its bandwidth history and the
// statistics the options ask for, cut (last statistics first) to the upload
// limit. 0 with a new text in *s_out, or -1. A document with statistics
// that fails to parse back turns statistics off for the rest of the process.
int extrainfo_dump_to_string(char **s_out, extrainfo_t *extrainfo, crypto_pk_t *ident_key,
                             const ed25519_keypair_t *signing_keypair);
// The newest block of a statistics file (relative to the data directory):
// from the last `end_line` on, when its time is fresh at `now`. 1 with a new
// text in *out; 0 when the file is missing or empty; -1 when it is stale,
// unreadable or has no such block.
int load_stats_file(const char *filename, const char *end_line, time_t now, char **out);

// 1 when `s` is 1 to 19 characters, each a letter or digit.
int is_legal_nickname(const char *s);
// "$" (optional), 40 hexadecimal digits, optionally "=" or "~" and a legal
// nickname.
int is_legal_hexdigest(const char *s);
// A legal nickname, or "$" and the hex-digest form above.
int is_legal_nickname_or_hexdigest(const char *s);

#define ROUTER_PURPOSE_GENERAL 0
#define ROUTER_PURPOSE_CONTROLLER 1
#define ROUTER_PURPOSE_BRIDGE 2
// What an unrecognised purpose is stored as.
#define ROUTER_PURPOSE_UNKNOWN 255

// "general", "controller" or "bridge"; anything else ROUTER_PURPOSE_UNKNOWN.
uint8_t router_purpose_from_string(const char *s);
// The name of a known purpose; any other value is fatal.
const char *router_purpose_to_string(uint8_t p);

// A new DER copy of the RSA key's public part.
void router_set_rsa_onion_pkey(const crypto_pk_t *pk, char **onion_pkey_out,
                               size_t *onion_pkey_len_out);
// A new key from stored DER bytes, or null.
[[nodiscard]] crypto_pk_t *router_get_rsa_onion_pkey(const char *pkey, size_t pkey_len);
