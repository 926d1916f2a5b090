// Configuration text as it comes from a file or a controller. The first byte
// picks extended mode; a parsed list must copy to an equal list, and a quoted
// string never decodes to more bytes than it spans.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/encoding/confline.h"
#include "lib/encoding/cstring.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size == 0)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, data[0] & 1) == 0) {
    for (const config_line_t *l = lines; l; l = l->next) {
      if (!l->key || !l->value)
        abort();
    }
    config_line_t *copy = config_lines_dup(lines);
    if (!config_lines_eq(lines, copy))
      abort();
    config_free_lines(copy);
  } else if (lines) {
    abort();
  }
  config_free_lines(lines);

  char *out = nullptr;
  size_t out_len = 0;
  const char *end = unescape_string(text.c_str(), &out, &out_len);
  if (end) {
    if (end <= text.c_str() || out_len > size_t(end - text.c_str()) || out[out_len] != '\0')
      abort();
    zub_free(out);
  }
  return 0;
}
