#include "core/proto/proto_cell.h"

#include <cstddef>
#include <cstring>

#include "core/or/cell.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"

namespace {

bool cell_command_is_var_length(uint8_t command, int linkproto)
{
  switch (linkproto) {
  case 1:
    return false;
  case 2:
    return command == CELL_VERSIONS;
  default:
    return command == CELL_VERSIONS || command >= CELL_VPADDING;
  }
}

} // namespace

int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int linkproto)
{
  *out = nullptr;
  const bool wide_circ_ids = linkproto >= MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS;
  const size_t circ_id_len = wide_circ_ids ? 4 : 2;
  const size_t header_len = get_var_cell_header_size(wide_circ_ids);
  if (buf->datalen < header_len)
    return 0;

  // The header is read where it lies when the head chunk holds all of it.
  uint8_t copy[VAR_CELL_MAX_HEADER_SIZE];
  const uint8_t *hdr;
  if (buf->head->datalen >= header_len) {
    hdr = reinterpret_cast<const uint8_t *>(buf->head->data);
  } else {
    buf_peek(buf, copy, header_len);
    hdr = copy;
  }
  const uint8_t command = hdr[circ_id_len];
  if (!cell_command_is_var_length(command, linkproto))
    return 0;
  const uint16_t length = get_uint16_be(hdr + circ_id_len + 1);
  const size_t cell_len = header_len + length;
  if (buf->datalen < cell_len)
    return 1;

  // As var_cell_new, but without clearing the payload the copy fills.
  auto *cell = static_cast<var_cell_t *>(zub_malloc(offsetof(var_cell_t, payload) + length));
  memset(cell, 0, offsetof(var_cell_t, payload));
  cell->payload_len = length;
  cell->command = command;
  cell->circ_id = wide_circ_ids ? get_uint32_be(hdr) : get_uint16_be(hdr);
  // A cell of one copy's length that lies whole in the head chunk is copied
  // out at once and removed with one drain.
  if (length <= BUF_COPY_PIECE_MAX && buf->head->datalen >= cell_len) {
    memcpy(cell->payload, buf->head->data + header_len, length);
    buf_drain(buf, cell_len);
  } else {
    buf_drain(buf, header_len);
    buf_get_bytes(buf, cell->payload, length);
  }
  *out = cell;
  return 1;
}
