// HTTP status lines: never a crash; a parsed code is always 100 to 599.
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
  if (parse_http_response(text.c_str(), &code, nullptr, nullptr, &reason) == 0) {
    if (code < 100 || code > 599)
      abort();
    if (reason && (strchr(reason, '\r') || strchr(reason, '\n')))
      abort();
  } else if (reason) {
    abort();
  }
  zub_free(reason);
  return 0;
}
