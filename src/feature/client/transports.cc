// External client transports, recorded managed proxies and the SOCKS
// argument string.

#include "feature/client/transports.h"

#include <cstring>
#include <string>

#include "feature/client/bridges.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

smartlist_t *transport_list = nullptr;
// Each element a null-terminated argument vector.
smartlist_t *managed_proxies = nullptr;

void transport_free(transport_t *t)
{
  zub_free(t->name);
  zub_free(t);
}

void free_argv(char **argv)
{
  for (char **a = argv; *a; ++a)
    zub_free(*a);
  zub_free(argv);
}

}  // namespace

transport_t *transport_get_by_name(const char *name)
{
  if (!transport_list || !name)
    return nullptr;
  SMARTLIST_FOREACH(transport_list, transport_t *, t, if (!strcmp(t->name, name)) return t);
  return nullptr;
}

int transport_add_from_config(const zub_addr_t *addr, uint16_t port, const char *name,
                              int socks_ver)
{
  if (!transport_list)
    transport_list = smartlist_new();
  if (transport_t *t = transport_get_by_name(name)) {
    if (!t->marked_for_removal) {
      log_notice(LD_GENERAL, "More than one transport has '%s' as its name.", name);
      return -1;
    }
    // Seen again in this configuration read: refresh it.
    t->addr = *addr;
    t->port = port;
    t->socks_version = socks_ver;
    t->marked_for_removal = 0;
    return 0;
  }
  auto *t = static_cast<transport_t *>(zub_malloc_zero(sizeof(transport_t)));
  t->name = zub_strdup(name);
  t->addr = *addr;
  t->port = port;
  t->socks_version = socks_ver;
  smartlist_add(transport_list, t);
  return 0;
}

void mark_transport_list(void)
{
  if (transport_list)
    SMARTLIST_FOREACH(transport_list, transport_t *, t, t->marked_for_removal = 1);
}

void sweep_transport_list(void)
{
  if (!transport_list)
    return;
  SMARTLIST_FOREACH_BEGIN (transport_list, transport_t *, t) {
    if (t->marked_for_removal) {
      SMARTLIST_DEL_CURRENT(transport_list, t);
      transport_free(t);
    }
  } SMARTLIST_FOREACH_END(t);
}

void pt_kickstart_proxy(const smartlist_t *transports, char **proxy_argv, int is_server)
{
  (void)transports;
  (void)is_server;
  if (!managed_proxies)
    managed_proxies = smartlist_new();
  smartlist_add(managed_proxies, proxy_argv);
}

int pt_n_kickstarted_proxies(void)
{
  return managed_proxies ? smartlist_len(managed_proxies) : 0;
}

char *pt_stringify_socks_args(const smartlist_t *socks_args)
{
  if (!socks_args || !smartlist_len(socks_args))
    return nullptr;
  std::string out;
  for (int i = 0; i < smartlist_len(socks_args); ++i) {
    if (i)
      out += ';';
    for (const char *p = static_cast<const char *>(smartlist_get(socks_args, i)); *p; ++p) {
      if (*p == ';' || *p == '\\')
        out += '\\';
      out += *p;
    }
  }
  return zub_strdup(out.c_str());
}

char *pt_get_socks_args_for_proxy_addrport(const zub_addr_t *addr, uint16_t port)
{
  return pt_stringify_socks_args(get_socks_args_by_bridge_addrport(addr, port));
}

void transports_free_all(void)
{
  if (transport_list) {
    SMARTLIST_FOREACH(transport_list, transport_t *, t, transport_free(t));
    smartlist_free(transport_list);
  }
  if (managed_proxies) {
    SMARTLIST_FOREACH(managed_proxies, char **, argv, free_argv(argv));
    smartlist_free(managed_proxies);
  }
}

// Managed proxies are only recorded, never launched, so none is configuring.
int pt_proxies_configuration_pending(void) { return 0; }
