// HTTP response heads: never a crash; a parsed code is always 100 to 599,
// a reason never holds a line feed (a bare carriage return inside the
// status line stays in it, and logs escape it), the date is never before
// 1970 and the compression is one of the known methods.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/dircommon/http_response.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size > 4096)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  int code = 0;
  char *reason = nullptr;
  time_t date = -1;
  compress_method_t method = compress_method_t(-1);
  if (parse_http_response(text.c_str(), &code, &date, &method, &reason) == 0) {
    if (code < 100 || code > 599)
      abort();
    if (reason && strchr(reason, '\n'))
      abort();
    if (date < 0 || method < NO_METHOD || method > UNKNOWN_METHOD)
      abort();
  } else if (reason) {
    abort();
  }
  zub_free(reason);
  return 0;
}
