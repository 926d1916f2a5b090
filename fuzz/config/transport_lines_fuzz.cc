// Bridge and transport lines: the first byte picks the kind of line, the
// rest is its value. No parse crashes; a parsed bridge's arguments obey the
// limits the proxy client relies on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/transport_config.h"
#include "feature/client/transports.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "numeric_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), fuzz_config::use_numeric_resolver(), true);
  (void)logging_ready;
  if (size < 1 || size > 4096 || memchr(data, 0, size))
    return 0;
  std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  static or_options_t *options = [] {
    or_options_t *o = options_new();
    options_init(o);
    return o;
  }();
  switch (data[0] % 5) {
    case 0: {
      bridge_line_t *b = parse_bridge_line(line.c_str());
      if (b && b->socks_args) {
        char *joined = pt_stringify_socks_args(b->socks_args);
        if (!joined || strlen(joined) > MAX_SOCKS5_AUTH_SIZE_TOTAL)
          abort();
        zub_free(joined);
      }
      bridge_line_free(b);
      break;
    }
    case 1:
    case 2:
      // Check-only: nothing may be registered or launched.
      (void)parse_transport_line(options, line.c_str(), 1, data[0] % 5 == 2);
      if (pt_n_kickstarted_proxies())
        abort();
      break;
    case 3: {
      char *bindaddr = get_bindaddr_from_transport_listen_line(line.c_str(), nullptr);
      zub_free(bindaddr);
      break;
    }
    case 4: {
      smartlist_t *sl = get_options_from_transport_options_line(line.c_str(), "trans4");
      if (sl) {
        SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
        smartlist_free(sl);
      }
      break;
    }
  }
  return 0;
}
