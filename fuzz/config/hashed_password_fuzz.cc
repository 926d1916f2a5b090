// HashedControlPassword values as a configuration file or a controller
// gives them, one per line. A list comes back exactly when every line
// decodes, with one 29-byte entry per line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/control/control_auth.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), log_global_min_severity_ = LOG_ERR, true);
  (void)logging_ready;
  if (size > 4096 || memchr(data, 0, size))
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  config_line_t *lines = nullptr;
  int n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    config_line_append(&lines, "HashedControlPassword", text.substr(start, end - start).c_str());
    ++n;
    start = end + 1;
  }
  smartlist_t *sl = decode_hashed_passwords(lines);
  if (sl) {
    if (smartlist_len(sl) != n)
      abort();
    SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
    smartlist_free(sl);
  }
  config_free_lines(lines);
  return 0;
}
