// A host name as an application sends it, rewritten over a small address
// map and then classified: whatever the name, the rewrite and the
// classification stay inside the stream's address buffer, leave it
// terminated, and a .exit or onion answer only ever shortens the name.
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/or/socks_request.h"
#include "feature/client/addressmap.h"
#include "feature/client/stream_attach.h"
#include "../quiet_start.h"

namespace {

void check(bool ok)
{
  if (!ok)
    __builtin_trap();
}

void map_once()
{
  fuzz_quiet_start();
  addressmap_init();
  const char *msg = nullptr;
  const time_t forever = 2000000000;
  // Exact, both-wildcard, to .exit and to an onion name.
  const char *pairs[][2] = {
      {"www.example.test", "mapped.example.test"},
      {"*.wild.test", "*.mapped.test"},
      {"to-exit.test", "www.example.test.testrelay0.exit"},
      {"to-onion.test", "sub.abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion"},
      {"loop-a.test", "loop-b.test"},
      {"loop-b.test", "loop-a.test"},
  };
  for (const auto &p : pairs)
    check(addressmap_register_auto(p[0], p[1], forever, ADDRMAPSRC_ZUBRC, &msg) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = (map_once(), true);
  (void)ready;
  char address[MAX_SOCKS_ADDR_LEN];
  const size_t n = size < sizeof(address) - 1 ? size : sizeof(address) - 1;
  memcpy(address, data, n);
  address[n] = '\0';
  addressmap_rewrite(address, sizeof(address),
                     REWRITE_USE_MAPADDRESS | REWRITE_USE_AUTOMAP | REWRITE_USE_TRACKEXIT,
                     nullptr, nullptr);
  check(memchr(address, '\0', sizeof(address)) != nullptr);
  const size_t before = strlen(address);
  const hostname_type_t type = parse_extended_hostname(address);
  check(type >= NORMAL_HOSTNAME && type <= BAD_HOSTNAME);
  check(memchr(address, '\0', sizeof(address)) != nullptr);
  check(strlen(address) <= before);
  return 0;
}
