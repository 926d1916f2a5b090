// RESOLVED bodies as an exit sends them. Every answer that parses is an
// IPv4 or IPv6 address or a host name; an error code comes back
// only without answers, and only as one of the two error types.
#include <cstdint>
#include <cstdlib>

#include "core/or/relay_not_open.h"
#include "lib/container/smartlist.h"

#include "../quiet_start.h"
#include "relay_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  cell_t cell;
  relay_header_t rh;
  if (!relay_body_cell(data, size, RELAY_COMMAND_RESOLVED, &cell, &rh))
    return 0;
  smartlist_t *answers = smartlist_new();
  int errcode = 0;
  if (resolved_cell_parse(&cell, &rh, answers, &errcode) < 0) {
    if (smartlist_len(answers))
      abort();
  } else {
    if (errcode && (smartlist_len(answers) ||
                    (errcode != RESOLVED_TYPE_ERROR && errcode != RESOLVED_TYPE_ERROR_TRANSIENT)))
      abort();
    SMARTLIST_FOREACH_BEGIN (answers, address_ttl_t *, a) {
      const sa_family_t family = zub_addr_family(&a->addr);
      if (a->hostname ? family != AF_UNSPEC : family != AF_INET && family != AF_INET6)
        abort();
    } SMARTLIST_FOREACH_END(a);
  }
  SMARTLIST_FOREACH(answers, address_ttl_t *, a, address_ttl_free(a));
  smartlist_free(answers);
  return 0;
}
