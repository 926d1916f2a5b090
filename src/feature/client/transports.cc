// The client transport registry, the outgoing proxy URI, the extra-info
// lines and the SOCKS argument string.

#include "feature/client/transports.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/client/bridges.h"
#include "feature/client/transports_internal.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

transports_hooks_t hooks;
smartlist_t *transport_list = nullptr;

smartlist_t *registry(void)
{
  if (!transport_list)
    transport_list = smartlist_new();
  return transport_list;
}

// "address:port" of the transport, in a buffer the next call overwrites.
const char *where(const transport_t *t)
{
  return fmt_addrport(&t->addr, t->port);
}

// Runs fn over each transport of every configured server proxy.
template <class F>
void for_each_server_transport(F fn)
{
  smartlist_t *proxies = managed_proxy_list_for_test();
  if (!proxies)
    return;
  for (const managed_proxy_t *mp : smartlist_range<const managed_proxy_t>(proxies)) {
    if (mp->is_server && mp->conf_state == PT_PROTO_COMPLETED)
      for (const transport_t *t : smartlist_range<const transport_t>(mp->transports))
        fn(t);
  }
}

}  // namespace

transports_hooks_t *transports_hooks(void)
{
  return &hooks;
}

void transports_hooks_reset(void)
{
  hooks = transports_hooks_t{};
}

transport_t *transport_new(const zub_addr_t *addr, uint16_t port, const char *name,
                           int socks_ver, const char *extra_info_args)
{
  auto *t = static_cast<transport_t *>(zub_malloc_zero(sizeof(transport_t)));
  t->addr = *addr;
  t->port = port;
  t->name = zub_strdup(name);
  t->socks_version = socks_ver;
  if (extra_info_args)
    t->extra_info_args = zub_strdup(extra_info_args);
  return t;
}

void transport_free_(transport_t *t)
{
  if (!t)
    return;
  zub_free(t->name);
  zub_free(t->extra_info_args);
  zub_free(t);
}

transport_t *transport_get_by_name(const char *name)
{
  zub_require(name);
  if (!transport_list)
    return nullptr;
  SMARTLIST_FOREACH(transport_list, transport_t *, t, if (!strcmp(t->name, name)) return t);
  return nullptr;
}

int transport_add(transport_t *t)
{
  transport_t *old = transport_get_by_name(t->name);
  if (!old) {
    smartlist_add(registry(), t);
    return 0;
  }
  if (zub_addr_compare(&old->addr, &t->addr, CMP_EXACT) == 0 && old->port == t->port) {
    old->marked_for_removal = 0;
    return 1;
  }
  std::string old_at = where(old);
  if (old->marked_for_removal) {
    log_notice(LD_GENERAL,
               "You tried to add transport '%s' at '%s' but there was already a transport "
               "marked for deletion at '%s'. We deleted the old transport and registered the "
               "new one.",
               t->name, where(t), old_at.c_str());
    smartlist_remove(transport_list, old);
    transport_free(old);
    smartlist_add(registry(), t);
    return 0;
  }
  log_notice(LD_GENERAL,
             "You tried to add transport '%s' at '%s' but the same transport already exists at "
             "'%s'. Skipping.",
             t->name, where(t), old_at.c_str());
  return -1;
}

int transport_add_from_config(const zub_addr_t *addr, uint16_t port, const char *name,
                              int socks_ver)
{
  transport_t *t = transport_new(addr, port, name, socks_ver, nullptr);
  const int r = transport_add(t);
  if (r < 0) {
    log_notice(LD_GENERAL, "Could not add transport %s at %s. Skipping.", name,
               fmt_addrport(addr, port));
    transport_free(t);
    return -1;
  }
  log_info(LD_GENERAL, "Successfully registered transport %s at %s.", name,
           fmt_addrport(addr, port));
  if (r == 1)
    transport_free(t);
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

char *get_pt_proxy_uri(void)
{
  const or_options_t *options = get_options();
  char *uri = nullptr;
  if (options->Socks4Proxy) {
    zub_asprintf(&uri, "socks4a://%s:%d", fmt_and_decorate_addr(&options->Socks4ProxyAddr),
                 int(options->Socks4ProxyPort));
  } else if (options->Socks5Proxy) {
    const char *addr = fmt_and_decorate_addr(&options->Socks5ProxyAddr);
    if (options->Socks5ProxyUsername && options->Socks5ProxyPassword)
      zub_asprintf(&uri, "socks5://%s:%s@%s:%d", options->Socks5ProxyUsername,
                   options->Socks5ProxyPassword, addr, int(options->Socks5ProxyPort));
    else
      zub_asprintf(&uri, "socks5://%s:%d", addr, int(options->Socks5ProxyPort));
  } else if (options->HTTPSProxy) {
    const char *addr = fmt_and_decorate_addr(&options->HTTPSProxyAddr);
    if (options->HTTPSProxyAuthenticator)
      zub_asprintf(&uri, "http://%s@%s:%d", options->HTTPSProxyAuthenticator, addr,
                   int(options->HTTPSProxyPort));
    else
      zub_asprintf(&uri, "http://%s:%d", addr, int(options->HTTPSProxyPort));
  }
  return uri;
}

char *zub_escape_str_for_pt_args(const char *string, const char *chars_to_escape)
{
  zub_require(string);
  zub_require(chars_to_escape);
  std::string out;
  for (const char *p = string; *p; ++p) {
    if (strchr(chars_to_escape, *p))
      out += '\\';
    out += *p;
  }
  return zub_strdup(out.c_str());
}

char *pt_stringify_socks_args(const smartlist_t *socks_args)
{
  if (!socks_args || !smartlist_len(socks_args))
    return nullptr;
  smartlist_t *escaped_args = smartlist_new();
  for (const char *arg : smartlist_range<const char>(socks_args))
    smartlist_add(escaped_args, zub_escape_str_for_pt_args(arg, ";\\"));
  char *joined = smartlist_join_strings(escaped_args, ";", 0, nullptr);
  smartlist_free_strings(escaped_args);
  return joined;
}

char *pt_get_socks_args_for_proxy_addrport(const zub_addr_t *addr, uint16_t port)
{
  return pt_stringify_socks_args(get_socks_args_by_bridge_addrport(addr, port));
}

char *pt_get_extra_info_descriptor_string(void)
{
  smartlist_t *lines = smartlist_new();
  for_each_server_transport([&](const transport_t *t) {
    zub_addr_t addr = t->addr;
    // A listener on every address is published at the relay's own.
    uint32_t published = 0;
    if (zub_addr_is_null(&addr) && hooks.router_pick_published_address &&
        hooks.router_pick_published_address(&published) == 0)
      zub_addr_from_ipv4n(&addr, htonl(published));
    smartlist_add_asprintf(lines, "transport %s %s%s%s", t->name, fmt_addrport(&addr, t->port),
                           t->extra_info_args ? " " : "",
                           t->extra_info_args ? t->extra_info_args : "");
  });
  char *result = smartlist_len(lines) ? smartlist_join_strings(lines, "\n", 1, nullptr) : nullptr;
  smartlist_free_strings(lines);
  return result;
}

smartlist_t *get_transport_proxy_ports(void)
{
  smartlist_t *ports = smartlist_new();
  for_each_server_transport([&](const transport_t *t) {
    smartlist_add_asprintf(ports, "%u:%u", unsigned(t->port), unsigned(t->port));
  });
  if (!smartlist_len(ports)) {
    smartlist_free(ports);
    return nullptr;
  }
  return ports;
}

void pt_free_registry(void)
{
  if (!transport_list)
    return;
  SMARTLIST_FOREACH(transport_list, transport_t *, t, transport_free(t));
  smartlist_free(transport_list);
}
