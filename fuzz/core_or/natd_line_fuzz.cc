// The NATD request line, fed as the first byte splits it into two reads. A
// complete line must be taken off exactly, with a port in range and an
// address without spaces; an incomplete one must leave the input alone.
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
  char address[MAX_SOCKS_ADDR_LEN];
  memset(address, 'X', sizeof(address));
  uint16_t port = 0;
  const int r = natd_fetch_dest(buf, address, sizeof(address), &port);
  const void *lf = memchr(data, '\n', size);
  check(r >= -1 && r <= 1);
  if (!lf) {
    check(r == 0);
    check_rest(buf, data, size, 0);
  } else {
    check(r != 0);
    const size_t line_len = size_t(static_cast<const uint8_t *>(lf) - data) + 1;
    if (line_len <= NATD_MAX_LINE_LEN + 1)
      check_rest(buf, data, size, line_len);
    if (r == 1) {
      check(line_len <= NATD_MAX_LINE_LEN + 1);
      check(port >= 1);
      check(memchr(address, '\0', sizeof(address)) != nullptr);
      check(!strchr(address, ' '));
      check(memcmp(data, "[DEST ", 6) == 0);
    }
  }
  buf_free(buf);
  return 0;
}
