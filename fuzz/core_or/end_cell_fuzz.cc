// END bodies as an exit sends them when its policy refused a stream: the
// refused address comes back only for the four lengths that carry one, of
// the family the length tells, and a TTL only for the two that carry one.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/or/relay_not_open.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  zub_addr_t addr;
  int ttl = 0;
  end_cell_parse_refused_address(data, size, &addr, &ttl);
  const sa_family_t family = zub_addr_family(&addr);
  const sa_family_t expected = size == 5 || size == 9 ? AF_INET
                               : size == 17 || size == 21 ? AF_INET6
                                                          : AF_UNSPEC;
  if (family != expected)
    abort();
  if (ttl < -1 || (ttl != -1 && size != 9 && size != 21))
    abort();
  return 0;
}
