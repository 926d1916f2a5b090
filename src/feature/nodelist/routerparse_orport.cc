// The IPv6 OR address a descriptor announces among its "or-address" items.

#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"

int find_single_ipv6_orport(const smartlist_t *list, zub_addr_t *addr_out, uint16_t *port_out)
{
  zub_require(list);
  for (int i = 0; i < smartlist_len(list); ++i) {
    const auto *t = static_cast<const directory_token_t *>(smartlist_get(list, i));
    zub_require(t->n_args >= 1);
    zub_addr_t a;
    maskbits_t bits;
    uint16_t port_min, port_max;
    if (zub_addr_parse_mask_ports(t->args[0], 0, &a, &bits, &port_min, &port_max) == AF_INET6 &&
        bits == 128 && port_min == port_max) {
      *addr_out = a;
      *port_out = port_min;
      return 1;
    }
  }
  return 0;
}
