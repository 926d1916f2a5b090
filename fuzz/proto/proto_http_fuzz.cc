// HTTP messages: the first two bytes pick the limits, the forced-completion
// flag and the chunk boundary. A returned message consumes exactly its
// headers and body; anything else leaves the buffer as it was.
#include "core/proto/proto_http.h"
#include "fuzz_buf.h"
#include "lib/log/log.h"

using namespace fuzz_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size < 2)
    return 0;
  const size_t max_header = 1 + size_t(data[0] & 0x7f) * 8;
  const size_t max_body = 1 + size_t(data[1] & 0x7f) * 16;
  const int force = data[0] >> 7;
  const size_t split = data[1];
  data += 2, size -= 2;
  buf_t *buf = buf_with_split(data, size, split);
  char *headers = nullptr, *body = nullptr;
  size_t body_len = 0;
  const int r = fetch_from_buf_http(buf, &headers, max_header, &body, &body_len, max_body, force);
  check(r >= -1 && r <= 1);
  if (r == 1) {
    // The header block may hold NUL bytes: its length is what was consumed
    // less the body.
    const size_t consumed = size - buf_datalen(buf);
    check(consumed >= body_len);
    const size_t header_len = consumed - body_len;
    check(header_len < max_header && body_len < max_body && headers[header_len] == '\0');
    check(memcmp(headers, data, header_len) == 0 && header_len >= 4 &&
          memcmp(headers + header_len - 4, "\r\n\r\n", 4) == 0);
    check(memcmp(body, data + header_len, body_len) == 0 && body[body_len] == '\0');
    check_rest(buf, data, size, header_len + body_len);
  } else {
    check(!headers && !body);
    check_rest(buf, data, size, 0);
  }
  zub_free(headers);
  zub_free(body);
  buf_free(buf);
  return 0;
}
