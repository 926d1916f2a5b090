#include "feature/nodelist/dirlist.h"

#include <cstring>

#include <bsd/string.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/string/printf.h"

namespace {

smartlist_t *trusted_dir_servers = nullptr;
smartlist_t *fallback_dir_servers = nullptr;

void dir_server_free(dir_server_t *ds)
{
  if (!ds)
    return;
  zub_free(ds->description);
  zub_free(ds->nickname);
  zub_free(ds->address);
  zub_free(ds);
}

// Our own identity, while we hold one and act as an authority.
int digest_is_me_as_authority(const char *digest)
{
  const or_options_t *options = get_options();
  if (!options || !options->AuthoritativeDir)
    return 0;
  static const char zero[DIGEST_LEN] = {0};
  const char *mine = reinterpret_cast<const char *>(router_get_my_id_digest());
  return !zub_memeq(mine, zero, DIGEST_LEN) && zub_memeq(mine, digest, DIGEST_LEN);
}

}  // namespace

dir_server_t *dir_server_new(int is_authority, const char *nickname, const zub_addr_t *addr,
                             const char *hostname, uint16_t dir_port, uint16_t or_port,
                             const zub_addr_port_t *addrport_ipv6, const char *digest,
                             const char *v3_auth_digest, dirinfo_type_t type, double weight)
{
  zub_require(digest);
  if (!(weight >= 0) || !addr || zub_addr_family(addr) != AF_INET)
    return nullptr;

  auto *ent = zub_new_zero<dir_server_t>();
  ent->nickname = nickname ? zub_strdup(nickname) : nullptr;
  ent->address = hostname ? zub_strdup(hostname) : zub_addr_to_str_dup(addr);
  ent->addr = zub_addr_to_ipv4h(addr);
  ent->dir_port = dir_port;
  ent->or_port = or_port;
  ent->is_running = 1;
  ent->is_authority = is_authority ? 1 : 0;
  ent->type = type;
  ent->weight = weight;
  zub_addr_make_unspec(&ent->ipv6_addr);
  if (addrport_ipv6) {
    if (zub_addr_family(&addrport_ipv6->addr) != AF_INET6) {
      log_warn(LD_BUG, "Hey, I got a non-ipv6 addr as addrport_ipv6.");
    } else {
      zub_addr_copy(&ent->ipv6_addr, &addrport_ipv6->addr);
      ent->ipv6_orport = addrport_ipv6->port;
    }
  }
  memcpy(ent->digest, digest, DIGEST_LEN);
  if (v3_auth_digest && (type & V3_DIRINFO))
    memcpy(ent->v3_identity_digest, v3_auth_digest, DIGEST_LEN);

  if (nickname)
    zub_asprintf(&ent->description, "directory server \"%s\" at %s:%d", nickname, ent->address,
                 (int)dir_port);
  else
    zub_asprintf(&ent->description, "directory server at %s:%d", ent->address, (int)dir_port);

  routerstatus_t *rs = &ent->fake_status;
  rs->addr = ent->addr;
  memcpy(rs->identity_digest, digest, DIGEST_LEN);
  if (nickname)
    strlcpy(rs->nickname, nickname, sizeof(rs->nickname));
  else
    rs->nickname[0] = '\0';
  rs->dir_port = dir_port;
  rs->or_port = or_port;
  zub_addr_copy(&rs->ipv6_addr, &ent->ipv6_addr);
  rs->ipv6_orport = ent->ipv6_orport;
  return ent;
}

dir_server_t *trusted_dir_server_new(const char *nickname, const char *address,
                                     uint16_t dir_port, uint16_t or_port,
                                     const zub_addr_port_t *addrport_ipv6, const char *digest,
                                     const char *v3_auth_digest, dirinfo_type_t type,
                                     double weight)
{
  uint32_t a = 0;
  char *hostname = nullptr;
  if (address) {
    if (zub_lookup_hostname(address, &a) != 0) {
      log_warn(LD_CONFIG, "Unable to lookup address for directory server at '%s'", address);
      return nullptr;
    }
    hostname = zub_strdup(address);
  } else {
    if (resolve_my_address(LOG_WARN, get_options(), &a, nullptr, &hostname) < 0) {
      log_warn(LD_CONFIG,
               "Couldn't find a suitable address when adding ourself as a trusted directory "
               "server.");
      return nullptr;
    }
    if (!hostname)
      hostname = zub_dup_ip(a);
  }
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(a));
  dir_server_t *ent = dir_server_new(1, nickname, &addr, hostname, dir_port, or_port,
                                     addrport_ipv6, digest, v3_auth_digest, type, weight);
  zub_free(hostname);
  return ent;
}

dir_server_t *fallback_dir_server_new(const zub_addr_t *addr, uint16_t dir_port,
                                      uint16_t or_port, const zub_addr_port_t *addrport_ipv6,
                                      const char *id_digest, double weight)
{
  return dir_server_new(0, nullptr, addr, nullptr, dir_port, or_port, addrport_ipv6, id_digest,
                        nullptr, ALL_DIRINFO, weight);
}

smartlist_t *router_get_trusted_dir_servers_mutable(void)
{
  if (!trusted_dir_servers)
    trusted_dir_servers = smartlist_new();
  return trusted_dir_servers;
}

const smartlist_t *router_get_trusted_dir_servers(void)
{
  return router_get_trusted_dir_servers_mutable();
}

smartlist_t *router_get_fallback_dir_servers_mutable(void)
{
  if (!fallback_dir_servers)
    fallback_dir_servers = smartlist_new();
  return fallback_dir_servers;
}

const smartlist_t *router_get_fallback_dir_servers(void)
{
  return router_get_fallback_dir_servers_mutable();
}

void dir_server_add(dir_server_t *ent)
{
  if (ent->is_authority)
    smartlist_add(router_get_trusted_dir_servers_mutable(), ent);
  smartlist_add(router_get_fallback_dir_servers_mutable(), ent);
  router_dir_info_changed();
}

void clear_dir_servers(void)
{
  smartlist_t *fallbacks = router_get_fallback_dir_servers_mutable();
  SMARTLIST_FOREACH(fallbacks, dir_server_t *, ds, dir_server_free(ds));
  smartlist_clear(fallbacks);
  smartlist_clear(router_get_trusted_dir_servers_mutable());
  router_dir_info_changed();
}

void dirlist_free_all(void)
{
  clear_dir_servers();
  smartlist_free(trusted_dir_servers);
  smartlist_free(fallback_dir_servers);
}

int get_n_authorities(dirinfo_type_t type)
{
  if (!trusted_dir_servers)
    return 0;
  int n = 0;
  SMARTLIST_FOREACH(trusted_dir_servers, dir_server_t *, ds, if (ds->type & type) ++n);
  return n;
}

dir_server_t *router_get_trusteddirserver_by_digest(const char *digest)
{
  if (!trusted_dir_servers || !digest)
    return nullptr;
  SMARTLIST_FOREACH(trusted_dir_servers, dir_server_t *, ds, {
    if (zub_memeq(ds->digest, digest, DIGEST_LEN))
      return ds;
  });
  return nullptr;
}

dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest)
{
  if (!fallback_dir_servers || !digest)
    return nullptr;
  SMARTLIST_FOREACH(fallback_dir_servers, dir_server_t *, ds, {
    if (zub_memeq(ds->digest, digest, DIGEST_LEN))
      return ds;
  });
  return nullptr;
}

int router_digest_is_fallback_dir(const char *digest)
{
  return router_get_fallback_dirserver_by_digest(digest) != nullptr;
}

dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *d)
{
  if (!trusted_dir_servers)
    return nullptr;
  SMARTLIST_FOREACH(trusted_dir_servers, dir_server_t *, ds, {
    if (zub_memeq(ds->v3_identity_digest, d, DIGEST_LEN) && (ds->type & V3_DIRINFO))
      return ds;
  });
  return nullptr;
}

int router_digest_is_trusted_dir_type(const char *digest, dirinfo_type_t type)
{
  if (!trusted_dir_servers)
    return 0;
  if (digest_is_me_as_authority(digest))
    return 1;
  const dir_server_t *ds = router_get_trusteddirserver_by_digest(digest);
  if (!ds)
    return 0;
  return !type || (type & ds->type) != 0;
}
