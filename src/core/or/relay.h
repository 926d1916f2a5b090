#pragma once
// The header at the front of every relay cell's payload.

#include <cstdint>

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
void relay_header_unpack(relay_header_t *dest, const uint8_t *src);
// Writes the 11 header bytes in the same order and byte order. Never fails.
void relay_header_pack(uint8_t *dest, const relay_header_t *src);

struct networkstatus_t;
// Re-reads the relay-cell queue limit "circ_max_cell_queue_size" from a new
// consensus.
void relay_consensus_has_changed(const networkstatus_t *ns);
