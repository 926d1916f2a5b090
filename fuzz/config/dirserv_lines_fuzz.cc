// DirAuthority and FallbackDir lines as a configuration file or a controller
// gives them: the first byte picks the kind of line, the rest is the line.
// Checking and storing give the same answer, a stored line adds exactly one
// entry, and every entry is an IPv4 server with a usable weight.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/dirserv_config.h"
#include "feature/nodelist/dirlist.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), log_global_min_severity_ = LOG_ERR, true);
  (void)logging_ready;
  if (size < 1 || size > 4096 || memchr(data, 0, size))
    return 0;
  const bool authority = data[0] & 1;
  std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  const int checked = authority ? parse_dir_authority_line(line.c_str(), NO_DIRINFO, 1)
                                : parse_dir_fallback_line(line.c_str(), 1);
  if (smartlist_len(router_get_fallback_dir_servers()) != 0)
    abort();
  const int stored = authority ? parse_dir_authority_line(line.c_str(), NO_DIRINFO, 0)
                               : parse_dir_fallback_line(line.c_str(), 0);
  if (checked != stored)
    abort();
  const smartlist_t *all = router_get_fallback_dir_servers();
  if (smartlist_len(all) != (stored == 0 ? 1 : 0))
    abort();
  if (stored == 0) {
    auto *ds = static_cast<const dir_server_t *>(smartlist_get(all, 0));
    if (!(ds->weight >= 0) || !std::isfinite(ds->weight) || !ds->description ||
        !ds->address || bool(ds->is_authority) != authority)
      abort();
    if (!authority && !ds->or_port)
      abort();
  }
  clear_dir_servers();
  return 0;
}
