// The IPv6 OR address a descriptor announces among its "or-address" items.

#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"

namespace {

// "[address]:port" with a port of one to five plain digits, 1 to 65535, and
// an address the IPv6 reader takes, read without the general pattern
// reader (which copies and cuts the text first). Where this takes a text,
// that reader gives the same address with 128 bits and the one port; any
// other text is left to it.
bool read_plain_ipv6_orport(const char *s, zub_addr_t *addr_out, uint16_t *port_out)
{
  if (s[0] != '[')
    return false;
  char inner[64];  // longer than any IPv6 text
  size_t n = 0;
  for (const char *p = s + 1; *p != ']'; ++p) {
    if (!*p || n + 1 >= sizeof(inner))
      return false;
    inner[n++] = *p;
  }
  inner[n] = '\0';
  const char *port = s + n + 3;  // past "[", the address, "]" and ":"
  if (s[n + 2] != ':')
    return false;
  unsigned v = 0;
  int digits = 0;
  for (; digits < 6 && unsigned(uint8_t(port[digits])) - '0' <= 9; ++digits)
    v = v * 10 + unsigned(port[digits] - '0');
  if (!digits || digits > 5 || port[digits] || !v || v > 65535)
    return false;
  struct in6_addr in6;
  if (zub_inet_pton(AF_INET6, inner, &in6) != 1)
    return false;
  zub_addr_from_in6(addr_out, &in6);
  *port_out = uint16_t(v);
  return true;
}

}  // namespace

int read_single_ipv6_orport(const char *item, zub_addr_t *addr_out, uint16_t *port_out)
{
  if (read_plain_ipv6_orport(item, addr_out, port_out))
    return 1;
  zub_addr_t a;
  maskbits_t bits;
  uint16_t port_min, port_max;
  if (zub_addr_parse_mask_ports(item, 0, &a, &bits, &port_min, &port_max) == AF_INET6 &&
      bits == 128 && port_min == port_max) {
    *addr_out = a;
    *port_out = port_min;
    return 1;
  }
  return 0;
}

int find_single_ipv6_orport(const smartlist_t *list, zub_addr_t *addr_out, uint16_t *port_out)
{
  zub_require(list);
  for (int i = 0; i < smartlist_len(list); ++i) {
    const auto *t = static_cast<const directory_token_t *>(smartlist_get(list, i));
    zub_require(t->n_args >= 1);
    if (read_single_ipv6_orport(t->args[0], addr_out, port_out))
      return 1;
  }
  return 0;
}
