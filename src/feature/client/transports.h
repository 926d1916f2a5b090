#pragma once
// Pluggable transports: the registry of client transports (external
// proxies named in the configuration, and those managed proxies reported),
// the managed proxies this process starts and configures through their
// status lines, the "transport" lines of a bridge's extra-info document,
// and the SOCKS argument string a transport expects. Main thread only.

#include <cstdint>

#include "lib/log/hook.h"
#include "lib/net/address.h"

struct periodic_event_item_t;
struct smartlist_t;

// One transport endpoint.
struct transport_t {
  int socks_version;  // PROXY_TYPE_SOCKS4 or PROXY_TYPE_SOCKS5; 0 for a server transport
  char *name;
  zub_addr_t addr;  // the proxy (client) or listener (server)
  uint16_t port;
  unsigned marked_for_removal : 1;  // set before a reload, cleared when configured again
  char *extra_info_args;  // server transports: what follows "ARGS:", or null
};

// What the managed proxies ask of the layers above: the configuration's
// listeners, transport options and state file, the relay's descriptor and
// address, and the controller.
struct transports_hooks_t {
  // "address:port" of the first listener of that type, or null; new string.
  zub_hook<char *(int listener_type)> get_first_listener_addrport_string;
  zub_hook<char *(const char *transport)> get_stored_bindaddr_for_server_transport;
  // The transport's "k=v" options, a new list of new strings, or null.
  zub_hook<smartlist_t *(const char *transport)> get_options_for_server_transport;
  zub_hook<void(const char *transport, const zub_addr_t *addr, uint16_t port)>
      save_transport_to_state;
  zub_hook<char *()> get_ext_or_auth_cookie_file_name;
  zub_hook<void(const char *reason)> mark_my_descriptor_dirty;
  // The relay's published IPv4 address (host order): 0, or -1 for none.
  zub_hook<int(uint32_t *addr_out)> router_pick_published_address;
};
transports_hooks_t *transports_hooks(void);
void transports_hooks_reset(void);

// ---- The client registry

// The registered client transport of that name, or null; the list keeps
// it. A null name is fatal.
transport_t *transport_get_by_name(const char *name);
// Registers an external client proxy from a ClientTransportPlugin line: 0
// when registered or already there identically, -1 when refused.
int transport_add_from_config(const zub_addr_t *addr, uint16_t port, const char *name,
                              int socks_ver);
// Before a reload every client transport is marked; after it those still
// marked are removed.
void mark_transport_list(void);
void sweep_transport_list(void);

// ---- Managed proxies

typedef enum pt_proto_state {
  PT_PROTO_INFANT = 0,
  PT_PROTO_LAUNCHED = 1,
  PT_PROTO_ACCEPTING_METHODS = 2,
  PT_PROTO_CONFIGURED = 3,
  PT_PROTO_COMPLETED = 4,
  PT_PROTO_BROKEN = 5,
  PT_PROTO_FAILED_LAUNCH = 6,
} pt_proto_state;

// For a managed transport-plugin line: the proxy `proxy_argv` (taken, null
// terminated) must offer the transports named in `transport_list`.
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv, int is_server);
// Before and after a reload of the configuration.
void pt_prepare_proxy_list_for_config_read(void);
void sweep_proxy_list(void);
// Whether some managed proxy is still being configured or restarted.
int pt_proxies_configuration_pending(void);
// One pass of the managed-proxy protocol over every proxy.
void pt_configure_remaining_proxies(void);
// "%u:%u" for each transport of every configured server proxy, a new list
// of new strings, or null.
[[nodiscard]] smartlist_t *get_transport_proxy_ports(void);
// The "transport" lines of the extra-info document, or null; new string.
[[nodiscard]] char *pt_get_extra_info_descriptor_string(void);

// ---- SOCKS arguments and the outgoing proxy

// `string` with a backslash before each character of `chars_to_escape`; a
// new string.
[[nodiscard]] char *zub_escape_str_for_pt_args(const char *string, const char *chars_to_escape);
// The "k=v" items with ';' and '\' escaped, joined by ';': a new string,
// or null for an empty or absent list.
[[nodiscard]] char *pt_stringify_socks_args(const smartlist_t *socks_args);
// pt_stringify_socks_args of the bridge at addr:port, or null when it has
// no arguments.
[[nodiscard]] char *pt_get_socks_args_for_proxy_addrport(const zub_addr_t *addr, uint16_t port);
// The outgoing proxy of the options as a URI, or null; new string.
[[nodiscard]] char *get_pt_proxy_uri(void);

// Drives the configuration of managed proxies once a second while some is
// pending.
extern const periodic_event_item_t check_pt_proxies_periodic_event;

// Frees the registry and destroys every managed proxy, ending its process.
void pt_free_all(void);

// Managed proxies in the list, for tests and diagnostics.
int pt_n_kickstarted_proxies(void);
