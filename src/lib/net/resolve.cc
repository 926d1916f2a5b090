#include "lib/net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/net/resolve_internal.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

resolve_hooks_t hooks;

// An answer entry that holds a whole IPv4 or IPv6 socket address.
bool entry_is(const struct addrinfo *ai, int family)
{
  if (!ai->ai_addr || ai->ai_family != family || ai->ai_addr->sa_family != family)
    return false;
  const socklen_t need = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
  return ai->ai_addrlen >= need;
}

const struct addrinfo *first_of(const struct addrinfo *list, int family)
{
  for (const struct addrinfo *ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family == family)
      return ai;
  return nullptr;
}

}  // namespace

resolve_hooks_t *resolve_hooks(void)
{
  return &hooks;
}

void resolve_hooks_reset(void)
{
  hooks = resolve_hooks_t{};
}

int zub_addr_lookup(const char *name, uint16_t family, zub_addr_t *addr)
{
  zub_require(name);
  zub_require(addr);
  zub_require(family == AF_INET || family == AF_INET6 || family == AF_UNSPEC);
  if (!*name)
    return -1;

  struct in_addr in;
  struct in6_addr in6;
  if (zub_inet_pton(AF_INET, name, &in) == 1) {
    if (family == AF_INET6)
      return -1;
    zub_addr_from_ipv4n(addr, in.s_addr);
    return 0;
  }
  if (zub_inet_pton(AF_INET6, name, &in6) == 1) {
    if (family == AF_INET)
      return -1;
    zub_addr_from_in6(addr, &in6);
    return 0;
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  const int err = hooks.getaddrinfo.get_or(getaddrinfo)(name, nullptr, &hints, &res);
  if (err)
    return err == EAI_AGAIN ? 1 : -1;
  if (!res)
    return -1;

  const struct addrinfo *best = nullptr;
  if (family == AF_UNSPEC) {
    best = first_of(res, AF_INET);
    if (!best)
      best = first_of(res, AF_INET6);
    if (!best)
      best = res;
  } else {
    best = first_of(res, family);
  }
  int result = -1;
  if (best && (entry_is(best, AF_INET) || entry_is(best, AF_INET6)) &&
      zub_addr_from_sockaddr(addr, best->ai_addr, nullptr) == 0)
    result = 0;
  hooks.freeaddrinfo.get_or(freeaddrinfo)(res);
  return result;
}

int zub_lookup_hostname(const char *name, uint32_t *addr)
{
  zub_require(addr);
  zub_addr_t a;
  const int r = zub_addr_lookup(name, AF_INET, &a);
  if (r)
    return r;
  if (a.family != AF_INET)
    return -1;
  *addr = zub_addr_to_ipv4h(&a);
  return 0;
}

int zub_addr_port_lookup(const char *s, zub_addr_t *addr_out, uint16_t *port_out)
{
  zub_require(s);
  zub_require(addr_out);
  s = eat_whitespace(s);

  const char *host = s;
  size_t host_len;
  const char *port_text = nullptr;
  if (*s == '[') {
    const char *rbracket = strchr(s, ']');
    if (!rbracket)
      return -1;
    host = s + 1;
    host_len = size_t(rbracket - host);
    if (rbracket[1] == ':')
      port_text = rbracket + 2;
  } else if (const char *colon = strchr(s, ':')) {
    host_len = size_t(colon - s);
    port_text = colon + 1;
  } else {
    host_len = strlen(s);
  }

  char *host_copy = zub_strndup(host, host_len);
  zub_addr_t a;
  const int r = zub_addr_lookup(host_copy, AF_UNSPEC, &a);
  zub_free(host_copy);
  if (r != 0)
    return -1;

  uint16_t port = 0;
  if (port_text) {
    int ok = 0;
    port = uint16_t(zub_parse_long(port_text, 10, 1, 65535, &ok, nullptr));
    if (!ok)
      return -1;
  }
  if (port_out)
    *port_out = port;
  zub_addr_copy(addr_out, &a);
  return 0;
}
