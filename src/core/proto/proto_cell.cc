#include "core/proto/proto_cell.h"

#include "core/or/cell.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"

namespace {

constexpr uint8_t CELL_VERSIONS = 7;

bool cell_command_is_var_length(uint8_t command, int linkproto)
{
  switch (linkproto) {
  case 1:
    return false;
  case 2:
    return command == CELL_VERSIONS;
  default:
    return command == CELL_VERSIONS || command >= 128;
  }
}

} // namespace

int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int linkproto)
{
  *out = nullptr;
  const bool wide_circ_ids = linkproto >= 4;
  const size_t circ_id_len = wide_circ_ids ? 4 : 2;
  const size_t header_len = circ_id_len + 3;
  if (buf_datalen(buf) < header_len)
    return 0;

  uint8_t hdr[7];
  buf_peek(buf, hdr, header_len);
  const uint8_t command = hdr[circ_id_len];
  if (!cell_command_is_var_length(command, linkproto))
    return 0;
  const uint16_t length = get_uint16_be(hdr + circ_id_len + 1);
  if (buf_datalen(buf) < header_len + length)
    return 1;

  var_cell_t *cell = var_cell_new(length);
  cell->command = command;
  cell->circ_id = wide_circ_ids ? get_uint32_be(hdr) : get_uint16_be(hdr);
  buf_drain(buf, header_len);
  buf_get_bytes(buf, cell->payload, length);
  *out = cell;
  return 1;
}
