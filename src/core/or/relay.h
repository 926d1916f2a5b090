#pragma once
// The header at the front of every relay cell's payload.

#include <cstdint>
#include <cstring>

#define RELAY_HEADER_SIZE 11

// Host form. `integrity` keeps its four bytes as they stand on the wire.
struct relay_header_t {
  uint8_t command;
  uint16_t recognized;
  uint16_t stream_id;
  uint8_t integrity[4];
  uint16_t length;
};

// Reads the 11 header bytes at the start of a relay payload. Never fails.
// Inline, with the record, for the cell-crypto layer below the circuits.
inline void relay_header_unpack(relay_header_t *dest, const uint8_t *src)
{
  dest->command = src[0];
  dest->recognized = uint16_t((src[1] << 8) | src[2]);
  dest->stream_id = uint16_t((src[3] << 8) | src[4]);
  memcpy(dest->integrity, src + 5, 4);
  dest->length = uint16_t((src[9] << 8) | src[10]);
}
// Writes the 11 header bytes in the same order and byte order. Never fails.
inline void relay_header_pack(uint8_t *dest, const relay_header_t *src)
{
  dest[0] = src->command;
  dest[1] = uint8_t(src->recognized >> 8);
  dest[2] = uint8_t(src->recognized);
  dest[3] = uint8_t(src->stream_id >> 8);
  dest[4] = uint8_t(src->stream_id);
  memcpy(dest + 5, src->integrity, 4);
  dest[9] = uint8_t(src->length >> 8);
  dest[10] = uint8_t(src->length);
}

struct networkstatus_t;
// Re-reads the relay-cell queue limit "circ_max_cell_queue_size" from a new
// consensus.
void relay_consensus_has_changed(const networkstatus_t *ns);
