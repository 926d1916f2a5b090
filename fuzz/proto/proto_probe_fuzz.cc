// The wrong-protocol probes look without removing anything, and agree with
// a direct reading of the first bytes.
#include <string_view>

#include "core/proto/proto_control0.h"
#include "core/proto/proto_http.h"
#include "fuzz_buf.h"

using namespace fuzz_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const size_t split = data[0];
  ++data, --size;
  buf_t *buf = buf_with_split(data, size, split);
  const std::string_view s(reinterpret_cast<const char *>(data), size);
  bool http = false;
  for (std::string_view m : {"CONNECT ", "DELETE ", "GET ", "POST ", "PUT "})
    http = http || s.starts_with(m);
  check(peek_buf_has_http_command(buf) == int(http));
  const bool control0 = size >= 4 && ((data[2] << 8) | data[3]) <= 20;
  check(peek_buf_has_control0_command(buf) == int(control0));
  check_rest(buf, data, size, 0);
  buf_free(buf);
  return 0;
}
