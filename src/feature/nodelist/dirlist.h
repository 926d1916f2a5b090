#pragma once
// The configured directory servers: authorities and fallback directories.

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

// The number of authorities whose kinds intersect `type`.
int get_n_authorities(dirinfo_type_t type);
// The V3 authority with that voting-key digest, or null.
dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *d);
