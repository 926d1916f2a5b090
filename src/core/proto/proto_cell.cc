#include "core/proto/proto_cell.h"

#include <cstddef>
#include <cstring>

#include "core/or/cell.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"
#include "lib/buf/kept_blocks.h"

namespace {

// Every cell of up to VAR_CELL_BLOCK_PAYLOAD payload bytes (VERSIONS,
// AUTH_CHALLENGE, AUTHENTICATE, most padding) gets a block of one size, so
// that a released one serves any of them; a thread keeps a few.
constexpr size_t VAR_CELL_BLOCK = 1024;
constexpr size_t VAR_CELL_BLOCK_PAYLOAD = VAR_CELL_BLOCK - offsetof(var_cell_t, payload);
constexpr unsigned VAR_CELL_KEPT_MAX = 16;

struct var_cell_cache_t {
  kept_blocks_t<VAR_CELL_KEPT_MAX> kept;
  uint8_t state;
};
thread_local var_cell_cache_t var_cell_cache;

void var_cell_release_all()
{
  kept_blocks_release(var_cell_cache.kept);
}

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

var_cell_t *var_cell_alloc_(size_t payload_len)
{
  if (payload_len <= VAR_CELL_BLOCK_PAYLOAD) {
    if (void *b = kept_blocks_take(var_cell_cache.kept))
      return static_cast<var_cell_t *>(b);
    return static_cast<var_cell_t *>(zub_malloc(VAR_CELL_BLOCK));
  }
  return static_cast<var_cell_t *>(zub_malloc(offsetof(var_cell_t, payload) + payload_len));
}

void var_cell_free_(var_cell_t *cell)
{
  if (!cell)
    return;
  // A cell whose length was lowered after allocation may sit in a larger
  // block; it still serves as one of the shared size.
  var_cell_cache_t &c = var_cell_cache;
  if (cell->payload_len <= VAR_CELL_BLOCK_PAYLOAD &&
      kept_blocks_put(c.kept, cell, VAR_CELL_KEPT_MAX, c.state, var_cell_release_all))
    return;
  zub_free_(cell);
}

int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int linkproto)
{
  *out = nullptr;
  const bool wide_circ_ids = linkproto >= MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS;
  const size_t header_len = get_var_cell_header_size(wide_circ_ids);
  if (buf->datalen < header_len)
    return 0;

  // The header is read where it lies, in one load of the 8 bytes that hold
  // it when the head chunk has them (the bytes a producer just stored are
  // then handed on whole), else from a copy.
  uint8_t copy[8] = {0};
  const uint8_t *hdr = copy;
  if (buf->head->datalen >= sizeof(copy))
    hdr = reinterpret_cast<const uint8_t *>(buf->head->data);
  else
    buf_peek(buf, copy, header_len);
  const uint64_t word = get_uint64_be(hdr);
  const unsigned shift = wide_circ_ids ? 32 : 48;
  const uint8_t command = uint8_t(word >> (shift - 8));
  if (!cell_command_is_var_length(command, linkproto))
    return 0;
  const uint16_t length = uint16_t(word >> (shift - 24));
  const size_t cell_len = header_len + length;
  if (buf->datalen < cell_len)
    return 1;

  // As var_cell_new, but without clearing the payload the copy fills.
  var_cell_t *cell = var_cell_alloc_(length);
  memset(cell, 0, offsetof(var_cell_t, payload));
  cell->payload_len = length;
  cell->command = command;
  cell->circ_id = circid_t(word >> shift);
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
