// CONNECTED bodies as an exit sends them. What parses names no address or
// an IPv4 or IPv6 one, and a TTL that is -1 or not negative; an empty body
// is the only one without an address.
#include <cstdint>
#include <cstdlib>

#include "core/or/relay_not_open.h"

#include "../quiet_start.h"
#include "relay_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  cell_t cell;
  relay_header_t rh;
  if (!relay_body_cell(data, size, RELAY_COMMAND_CONNECTED, &cell, &rh))
    return 0;
  zub_addr_t addr;
  int ttl = 0;
  if (connected_cell_parse(&rh, &cell, &addr, &ttl) < 0)
    return 0;
  const sa_family_t family = zub_addr_family(&addr);
  if ((family == AF_UNSPEC) != (size == 0))
    abort();
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
    abort();
  if (ttl < -1)
    abort();
  return 0;
}
