#include "core/or/cell.h"

#include <cstring>

#include "lib/arch/bytes.h"

static_assert(sizeof(cell_t::payload) == CELL_PAYLOAD_SIZE);
static_assert(sizeof(packed_cell_t::body) == 4 + 1 + CELL_PAYLOAD_SIZE);
static_assert(get_cell_network_size(0) == 2 + 1 + CELL_PAYLOAD_SIZE);
static_assert(get_var_cell_header_size(1) == 4 + 1 + 2);

const uint16_t or_protocol_versions[] = {1, 2, 3, 4, 5};
const int n_or_protocol_versions = int(sizeof(or_protocol_versions) / sizeof(uint16_t));

void cell_pack(packed_cell_t *dst, const cell_t *src, int wide_circ_ids)
{
  uint8_t *dest = dst->body;
  if (wide_circ_ids) {
    set_uint32_be(dest, src->circ_id);
    dest += 4;
  } else {
    set_uint16_be(dest, uint16_t(src->circ_id));
    // The body is always the wide size; a narrow cell's last two bytes are
    // never sent, and stay zero so a queued cell is fully defined.
    memset(dst->body + get_cell_network_size(0), 0, 2);
    dest += 2;
  }
  dest[0] = src->command;
  memcpy(dest + 1, src->payload, CELL_PAYLOAD_SIZE);
}

void cell_unpack(cell_t *dest, const uint8_t *src, int wide_circ_ids)
{
  if (wide_circ_ids) {
    dest->circ_id = get_uint32_be(src);
    src += 4;
  } else {
    dest->circ_id = get_uint16_be(src);
    src += 2;
  }
  dest->command = src[0];
  memcpy(dest->payload, src + 1, CELL_PAYLOAD_SIZE);
}

int var_cell_pack_header(const var_cell_t *cell, uint8_t *hdr_out, int wide_circ_ids)
{
  int r;
  if (wide_circ_ids) {
    set_uint32_be(hdr_out, cell->circ_id);
    hdr_out += 4;
    r = VAR_CELL_MAX_HEADER_SIZE;
  } else {
    set_uint16_be(hdr_out, uint16_t(cell->circ_id));
    hdr_out += 2;
    r = VAR_CELL_MAX_HEADER_SIZE - 2;
  }
  hdr_out[0] = cell->command;
  set_uint16_be(hdr_out + 1, cell->payload_len);
  return r;
}

int is_or_protocol_version_known(int version)
{
  for (int i = 0; i < n_or_protocol_versions; ++i) {
    if (or_protocol_versions[i] == version)
      return 1;
  }
  return 0;
}
