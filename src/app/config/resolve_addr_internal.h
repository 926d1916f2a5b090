#pragma once
// The calls address resolution makes of the host and of the rest of the
// process, replaceable so that tests need neither DNS nor real interfaces.

#include <cstddef>
#include <cstdint>

struct resolve_addr_seams_t {
  int (*gethostname)(char *name, size_t namelen);
  // 0 with *addr (host order), else failure.
  int (*lookup_hostname)(const char *name, uint32_t *addr);
  int (*get_interface_address)(int severity, uint32_t *addr);
  void (*address_changed)(int on_client_conn);
};
// Null restores the real calls.
void resolve_addr_set_seams_for_testing(const resolve_addr_seams_t *seams);
