// HTTP request heads: never a crash; a parsed request line gives a
// command and a target without white space, and a URL below /zub/; a
// header value never holds a line end; a GET's methods always allow
// identity and only what this build supports, and lose at most the ".z"
// of the URL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/dircommon/http_request.h"
#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_digest.h"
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
  const int parsed = parse_http_command(text.c_str(), &command, &url);
  if (parsed == 0) {
    if (!*command || !*url || strpbrk(command, " \t\r\n") || strpbrk(url, " \t\r\n"))
      abort();
  } else if (command || url) {
    abort();
  }
  char *below = nullptr;
  if ((parse_http_url(text.c_str(), &below) == 0) != (parsed == 0))
    abort();
  if (below && (strncmp(below, "/zub/", 5) || !strstr(below, url)))
    abort();
  if (url) {
    const std::string before = url;
    const unsigned methods = http_request_compression_capability(url, text.c_str());
    if (!(methods & (1u << NO_METHOD)) || (methods & ~zub_compress_get_supported_method_bitmask()))
      abort();
    const std::string after = url;
    if (after != before && after + ".z" != before)
      abort();
  }
  zub_free(command);
  zub_free(url);
  zub_free(below);
  for (const char *name : {"Host: ", "Proxy-Authorization: ", "X-Forwarded-For: "}) {
    char *value = http_get_header(text.c_str(), name);
    if (value && strpbrk(value, "\r\n"))
      abort();
    zub_free(value);
  }
  (void)http_request_kind(text.c_str());
  if (http_request_if_modified_since(text.c_str()) < 0)
    abort();
  if (char *hex = http_get_header(text.c_str(), "X-Or-Diff-From-Consensus: ")) {
    uint8_t digest[DIGEST256_LEN];
    if (parse_one_diff_hash(digest, hex, "A fuzzed header", "ignoring") == 0 && strlen(hex) != 64)
      abort();
    zub_free(hex);
  }
  return 0;
}
