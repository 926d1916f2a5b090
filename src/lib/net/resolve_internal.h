#pragma once
// The resolver the lookups call, replaceable so that tests need no network.

#include <netdb.h>

using zub_getaddrinfo_fn = int (*)(const char *node, const char *service,
                                   const struct addrinfo *hints, struct addrinfo **res);
using zub_freeaddrinfo_fn = void (*)(struct addrinfo *res);

// Installs a resolver and its release routine; two nulls restore the
// system's getaddrinfo and freeaddrinfo.
void resolve_set_resolver_for_testing(zub_getaddrinfo_fn lookup, zub_freeaddrinfo_fn release);
