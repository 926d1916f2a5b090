#pragma once
// The calls address resolution makes of the host and of the rest of the
// process, replaceable so that tests need neither DNS nor real interfaces.

#include <cstddef>
#include <cstdint>

#include "lib/log/hook.h"

// Unset, the real calls.
struct resolve_addr_hooks_t {
  zub_hook<int(char *name, size_t namelen)> gethostname;
  // 0 with *addr (host order), else failure.
  zub_hook<int(const char *name, uint32_t *addr)> lookup_hostname;
  zub_hook<int(int severity, uint32_t *addr)> get_interface_address;
  zub_hook<void(int on_client_conn)> address_changed;
};
resolve_addr_hooks_t *resolve_addr_hooks(void);
void resolve_addr_hooks_reset(void);
