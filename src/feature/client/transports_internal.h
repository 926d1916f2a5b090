#pragma once
// The managed-proxy record and the steps of its protocol, for the two
// halves of the module and for tests.

#include <string>

#include "feature/client/transports.h"

struct process_handle_t;
struct smartlist_t;

struct managed_proxy_t {
  pt_proto_state conf_state;
  char **argv;  // null-terminated; argv[0] names the proxy in messages
  int conf_protocol;
  char *proxy_uri;  // the outgoing proxy it must use itself, or null
  unsigned proxy_supported : 1;  // it answered PROXY DONE
  int is_server;
  process_handle_t *process_handle;
  int pid;
  unsigned marked_for_removal : 1;
  unsigned was_around_before_config_read : 1;
  smartlist_t *transports_to_launch;  // names, no duplicates
  smartlist_t *transports;  // transport_t it reported
  // Output read but not yet ended by a line feed: a line may arrive over
  // several reads.
  std::string unfinished_line;
};

// A new transport record; `extra_info_args` may be null. Copies its texts.
[[nodiscard]] transport_t *transport_new(const zub_addr_t *addr, uint16_t port, const char *name,
                                         int socks_ver, const char *extra_info_args);
void transport_free_(transport_t *transport);
#define transport_free(t) FREE_AND_NULL(transport_free_, (t))
// Adds to the client registry: 0 added, 1 already there identically (the
// caller frees `t`), -1 refused (the caller frees `t`).
int transport_add(transport_t *t);

// A new proxy in INFANT, listed and counted as unconfigured; takes argv.
managed_proxy_t *managed_proxy_create(const smartlist_t *with_transport_list, char **proxy_argv,
                                      int is_server);
// Unlists and frees the proxy, ending its process when asked. The count of
// unconfigured proxies is the caller's to keep.
void managed_proxy_destroy(managed_proxy_t *mp, int also_terminate);
// Acts on one status line of the proxy.
void handle_proxy_line(const char *line, managed_proxy_t *mp);
// Adds output bytes of the proxy and hands each complete line to
// handle_proxy_line until the proxy has finished configuring; the rest
// waits. 0, or -1 when an unfinished line grew past all reason (the proxy
// is then BROKEN).
int managed_proxy_take_output(managed_proxy_t *mp, const char *data, size_t len);
// The ZUB_PT_* variables the proxy is started with, in order: a new list
// of new "NAME=value" strings.
[[nodiscard]] smartlist_t *managed_proxy_pt_environment(const managed_proxy_t *mp);
// The list of every managed proxy (null before the first).
smartlist_t *managed_proxy_list_for_test(void);
// Frees the client registry.
void pt_free_registry(void);
