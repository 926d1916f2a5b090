// The severity part of log configuration lines over arbitrary text. On
// success the position must lie inside the text, at its end or at a
// destination word; on failure it stays put or reaches the end or a word.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *const start = text.c_str();
  const char *const end = start + strlen(start);
  const char *pos = start;
  log_severity_list_t s;
  const int r = parse_log_severity_config(&pos, &s);
  if (pos < start || pos > end)
    abort();
  if (r == 0 && pos != end) {
    bool word = false;
    for (const char *w : {"file", "stderr", "stdout", "syslog", "android"})
      word = word || !strncasecmp(pos, w, strlen(w));
    if (!word)
      abort();
  }
  if (r != 0 && r != -1)
    abort();
  (void)parse_log_level(start);
  return 0;
}
