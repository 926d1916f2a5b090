// A managed proxy's standard output over arbitrary bytes, fed in pieces the
// first byte sizes, to a launched client or server proxy. Whatever it
// prints, the proxy ends configured, broken, failed or still waiting, and
// a finished proxy is completed or destroyed by the handling that follows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "feature/client/transports.h"
#include "feature/client/transports_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = (fuzz_quiet_start(), true);
  (void)ready;
  if (size < 1 || size > 8192)
    return 0;
  const size_t step = (data[0] & 0x3f) + 1;
  const int is_server = data[0] >> 7;
  smartlist_t *names = smartlist_new();
  smartlist_add_strdup(names, "trebuchet");
  auto **argv = static_cast<char **>(zub_calloc(2, sizeof(char *)));
  argv[0] = zub_strdup("/usr/bin/fakept");
  managed_proxy_t *mp = managed_proxy_create(names, argv, is_server);
  smartlist_free_strings(names);
  mp->conf_state = PT_PROTO_LAUNCHED;
  for (size_t at = 1; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    (void)managed_proxy_take_output(mp, reinterpret_cast<const char *>(data + at), n);
  }
  switch (mp->conf_state) {
    case PT_PROTO_LAUNCHED:
    case PT_PROTO_ACCEPTING_METHODS:
    case PT_PROTO_CONFIGURED:
    case PT_PROTO_BROKEN:
    case PT_PROTO_FAILED_LAUNCH:
      break;
    default:
      abort();
  }
  if (mp->conf_state == PT_PROTO_CONFIGURED && !mp->is_server &&
      smartlist_len(mp->transports) > 0) {
    // Every recorded method has a name and a port.
    SMARTLIST_FOREACH(mp->transports, const transport_t *, t,
                      if (!t->name[0] || !t->port) abort());
  }
  pt_free_all();
  return 0;
}
