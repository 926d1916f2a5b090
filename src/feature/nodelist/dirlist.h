#pragma once
// The configured directory servers: authorities and fallback directories,
// their lists, and the choice of one for a download.

#include <cstdint>
#include <ctime>

#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/net/address.h"

struct smartlist_t;

struct dir_server_t {
  char *description;  // owned
  char *nickname;     // owned, or null
  char *address;      // owned: host name as configured, or the address text
  zub_addr_t ipv6_addr;
  uint32_t addr;  // IPv4, host order
  uint16_t dir_port;
  uint16_t or_port;
  uint16_t ipv6_orport;
  double weight;
  char digest[DIGEST_LEN];
  char v3_identity_digest[DIGEST_LEN];  // only for entries serving V3_DIRINFO
  unsigned int is_running : 1;
  unsigned int is_authority : 1;
  unsigned int has_accepted_serverdesc : 1;
  dirinfo_type_t type;
  time_t addr_current_at;
  routerstatus_t fake_status;
};

// Kinds a fallback directory serves: every one.
#define ALL_DIRINFO ((dirinfo_type_t)((1 << 7) - 1))

// A new entry the caller owns, or null for a negative weight or an address
// that is not IPv4. `digest` (DIGEST_LEN bytes) must not be null;
// `hostname`, `nickname`, `addrport_ipv6` and `v3_auth_digest` may be.
[[nodiscard]] dir_server_t *dir_server_new(int is_authority, const char *nickname,
                                           const zub_addr_t *addr, const char *hostname,
                                           uint16_t dir_port, uint16_t or_port,
                                           const zub_addr_port_t *addrport_ipv6,
                                           const char *digest, const char *v3_auth_digest,
                                           dirinfo_type_t type, double weight);
// An authority at `address` (resolved now), or at our own address when
// `address` is null. Null, with a warning, when no address is found.
[[nodiscard]] dir_server_t *trusted_dir_server_new(const char *nickname, const char *address,
                                                   uint16_t dir_port, uint16_t or_port,
                                                   const zub_addr_port_t *addrport_ipv6,
                                                   const char *digest,
                                                   const char *v3_auth_digest,
                                                   dirinfo_type_t type, double weight);
// A fallback directory serving every kind; null as dir_server_new.
[[nodiscard]] dir_server_t *fallback_dir_server_new(const zub_addr_t *addr, uint16_t dir_port,
                                                    uint16_t or_port,
                                                    const zub_addr_port_t *addrport_ipv6,
                                                    const char *id_digest, double weight);
// Appends an authority to the authority list and every entry to the
// fallback list, which owns it.
void dir_server_add(dir_server_t *ent);
// Frees every entry and empties both lists.
void clear_dir_servers(void);
// Clears and forgets both lists.
void dirlist_free_all(void);
// The lists, created empty on first use.
smartlist_t *router_get_trusted_dir_servers_mutable(void);
const smartlist_t *router_get_trusted_dir_servers(void);
smartlist_t *router_get_fallback_dir_servers_mutable(void);
const smartlist_t *router_get_fallback_dir_servers(void);

// The number of authorities whose kinds intersect `type`.
int get_n_authorities(dirinfo_type_t type);
// The authority with that identity (DIGEST_LEN bytes), or null.
dir_server_t *router_get_trusteddirserver_by_digest(const char *digest);
// The fallback-list entry with that identity, or null (also for null).
dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest);
int router_digest_is_fallback_dir(const char *digest);
// The V3 authority with that voting-key digest, or null.
dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *d);
// True when `digest` is an authority serving some kind of `type` (any kind
// for NO_DIRINFO), or our own identity while we are an authority.
int router_digest_is_trusted_dir_type(const char *digest, dirinfo_type_t type);
#define router_digest_is_trusted_dir(d) router_digest_is_trusted_dir_type((d), NO_DIRINFO)

// ---- Status ----

// Marks every entry of `servers` (and its node) running again and forgets
// the busy answers of their consensus entries.
void mark_all_dirservers_up(smartlist_t *servers);
// mark_all_dirservers_up on the fallback list, which holds the authorities.
void router_reset_status_download_failures(void);

// ---- Choice ----

// Flags of the choice functions.
#define PDS_SELF_OK (1 << 0)
#define PDS_RETRY_WHEN_NONE (1 << 1)
#define PDS_SKIP_FIREWALL_CHECK (1 << 2)
#define PDS_NO_EXISTING_SERVERDESC_FETCH (1 << 3)
#define PDS_NO_EXISTING_MICRODESC_FETCH (1 << 4)

// How long a server's "busy" answer keeps it among the overloaded ones.
#define DIR_503_TIMEOUT (60 * 60)

// An authority serving some kind of `type`, as its fake consensus entry, or
// null when none is usable now. Not owned by the caller.
const routerstatus_t *router_pick_trusteddirserver(dirinfo_type_t type, int flags);
// The same over the fallbacks and authorities, authorities weighted down by
// DirAuthorityFallbackRate.
const routerstatus_t *router_pick_fallback_dirserver(dirinfo_type_t type, int flags);
// A directory cache from the consensus (its consensus entry), or null.
const routerstatus_t *router_pick_directory_server(dirinfo_type_t type, int flags);
// True when an open directory connection to the IPv4 (host order) or IPv6
// address and `dir_port` already fetches server descriptors or extra-info
// (with `serverdesc`) or microdescriptors (with `microdesc`).
int router_is_already_dir_fetching_(uint32_t ipv4_addr, const zub_addr_t *ipv6_addr,
                                    uint16_t dir_port, int serverdesc, int microdesc);

// The relay with `identity_digest` (DIGEST_LEN bytes) serves extra-info
// documents: its descriptor says it caches them, or it is a trusted
// extra-info authority.
int router_supports_extrainfo(const char *identity_digest, int is_trusted_extrainfo);
