#include "feature/nodelist/dirlist.h"

#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"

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

}  // namespace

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

void dir_server_add(dir_server_t *ent)
{
  if (ent->is_authority)
    smartlist_add(router_get_trusted_dir_servers_mutable(), ent);
  smartlist_add(router_get_fallback_dir_servers_mutable(), ent);
}

void clear_dir_servers(void)
{
  smartlist_t *fallbacks = router_get_fallback_dir_servers_mutable();
  SMARTLIST_FOREACH(fallbacks, dir_server_t *, ds, dir_server_free(ds));
  smartlist_clear(fallbacks);
  smartlist_clear(router_get_trusted_dir_servers_mutable());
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
