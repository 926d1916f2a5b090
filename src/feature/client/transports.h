#pragma once
// Pluggable transports as far as the configuration and the proxy client
// need them: external client transports registered from the
// configuration, managed proxies waiting to be launched, and the SOCKS
// argument string a transport expects. Launching and speaking to managed
// proxies is not built yet: a kick-started proxy is only recorded.

#include <cstdint>

#include "lib/net/address.h"

struct smartlist_t;

// An external client transport: a SOCKS proxy at addr:port that carries
// the transport `name`.
struct transport_t {
  int socks_version;  // PROXY_TYPE_SOCKS4 or PROXY_TYPE_SOCKS5
  char *name;
  zub_addr_t addr;
  uint16_t port;
  unsigned marked_for_removal : 1;
};

// Registers (or refreshes) an external client transport. 0, or -1 when
// another transport of that name is already registered in this read.
int transport_add_from_config(const zub_addr_t *addr, uint16_t port, const char *name,
                              int socks_ver);
// The registered transport of that name, or null; the list keeps it.
transport_t *transport_get_by_name(const char *name);
void mark_transport_list(void);
void sweep_transport_list(void);

// Records a managed proxy for the transports in `transport_list` (names
// copied). Takes ownership of the null-terminated `proxy_argv`.
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv, int is_server);
// Managed proxies recorded so far, for tests and diagnostics.
int pt_n_kickstarted_proxies(void);

// The "k=v" items with ';' and '\' escaped, joined by ';': a new string,
// or null for an empty or absent list.
[[nodiscard]] char *pt_stringify_socks_args(const smartlist_t *socks_args);
// pt_stringify_socks_args of the bridge at addr:port, or null when it has
// no arguments.
[[nodiscard]] char *pt_get_socks_args_for_proxy_addrport(const zub_addr_t *addr, uint16_t port);

void transports_free_all(void);

// Whether some managed transport proxy is still being configured.
int pt_proxies_configuration_pending(void);
