// HTTP request heads: never a crash; a parsed request line gives a
// command and a target without white space, and a header value never
// holds a line end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/dircommon/http_request.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size > 8192)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  char *command = nullptr;
  char *url = nullptr;
  if (parse_http_command(text.c_str(), &command, &url) == 0) {
    if (!*command || !*url || strpbrk(command, " \t\r\n") || strpbrk(url, " \t\r\n"))
      abort();
  } else if (command || url) {
    abort();
  }
  zub_free(command);
  zub_free(url);
  for (const char *name : {"Host: ", "Proxy-Authorization: ", "X-Forwarded-For: "}) {
    char *value = http_get_header(text.c_str(), name);
    if (value && strpbrk(value, "\r\n"))
      abort();
    zub_free(value);
  }
  return 0;
}
