// HTTP CONNECT requests, fed as the first byte splits them into two reads.
// A refusal must name one of the three status lines; an accepted request
// must have a short enough host and isolation value and leave a suffix of
// the input buffered; an incomplete one must leave the input alone.
#include <cstdint>
#include <cstring>

#include "core/or/connection_ap_front.h"
#include "core/or/socks_request.h"
#include "../proto/fuzz_buf.h"
#include "../quiet_start.h"

using namespace fuzz_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  if (size < 1)
    return 0;
  const size_t split = data[0];
  ++data, --size;
  buf_t *buf = buf_with_split(data, size, split);
  http_connect_request_t req;
  const char *reply = nullptr;
  const int r = fetch_http_connect_request(buf, &req, &reply);
  check(r >= -1 && r <= 1);
  if (r == 0) {
    check(!reply);
    check_rest(buf, data, size, 0);
  } else if (r < 0) {
    check(reply && (!strcmp(reply, "HTTP/1.0 400 Bad Request\r\n\r\n") ||
                    !strcmp(reply, "HTTP/1.0 405 Method Not Allowed\r\n\r\n") ||
                    !strcmp(reply, "HTTP/1.0 414 Request-URI Too Long\r\n\r\n")));
    check(!req.address && !req.authorization && !req.isolation);
  } else {
    check(!reply && req.address);
    check(strlen(req.address) < MAX_SOCKS_ADDR_LEN);
    check(!req.isolation || strlen(req.isolation) <= UINT8_MAX);
    check(buf_datalen(buf) < size);
    check_rest(buf, data, size, size - buf_datalen(buf));
    http_connect_request_clear(&req);
  }
  buf_free(buf);
  return 0;
}
