// Variable-length cells: the first byte picks the link protocol and the
// chunk boundary; a returned cell consumes exactly its header and payload,
// anything else leaves the buffer as it was.
#include "core/or/cell.h"
#include "core/proto/proto_cell.h"
#include "fuzz_buf.h"

using namespace fuzz_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const int linkproto = data[0] % 7;
  const size_t split = data[0] >> 3;
  ++data, --size;
  buf_t *buf = buf_with_split(data, size, split);
  var_cell_t *cell = nullptr;
  const int r = fetch_var_cell_from_buf(buf, &cell, linkproto);
  check(r == 0 || r == 1);
  if (cell) {
    check(r == 1);
    const size_t header = linkproto >= 4 ? 7 : 5;
    check_rest(buf, data, size, header + cell->payload_len);
    check(memcmp(cell->payload, data + header, cell->payload_len) == 0);
  } else {
    check_rest(buf, data, size, 0);
  }
  var_cell_free(cell);
  buf_free(buf);
  return 0;
}
