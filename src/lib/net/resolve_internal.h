#pragma once
// The resolver the lookups call, replaceable so that tests need no network.

#include <netdb.h>

#include "lib/log/hook.h"

// Test seams: unset, the system's getaddrinfo and freeaddrinfo.
struct resolve_hooks_t {
  zub_hook<int(const char *node, const char *service, const struct addrinfo *hints,
               struct addrinfo **res)>
      getaddrinfo;
  zub_hook<void(struct addrinfo *res)> freeaddrinfo;
};
resolve_hooks_t *resolve_hooks(void);
void resolve_hooks_reset(void);
