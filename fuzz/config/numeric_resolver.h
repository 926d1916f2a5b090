#pragma once
// A resolver that answers numeric addresses only, so that option lines
// naming hosts cost no DNS round trip (and send nothing) while fuzzing.
#include <netdb.h>

#include "lib/net/resolve_internal.h"

namespace fuzz_config {

inline int numeric_only_getaddrinfo(const char *node, const char *service,
                                    const struct addrinfo *hints, struct addrinfo **res)
{
  struct addrinfo h = {};
  if (hints)
    h = *hints;
  h.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return getaddrinfo(node, service, &h, res);
}

inline void use_numeric_resolver(void)
{
  resolve_hooks()->getaddrinfo = numeric_only_getaddrinfo;
}

}  // namespace fuzz_config
