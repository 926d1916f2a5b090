#pragma once
// A relay cell whose body is the fuzzer's input, as the receiving side
// hands it to a body parser.

#include <cstdint>
#include <cstring>

#include "core/or/cell.h"
#include "core/or/relay.h"

// Fills `cell` and `rh` for a body of `size` bytes; false when the input
// is longer than a relay body may be.
inline bool relay_body_cell(const uint8_t *data, size_t size, uint8_t command, cell_t *cell,
                            relay_header_t *rh)
{
  if (size > RELAY_PAYLOAD_SIZE)
    return false;
  memset(cell, 0, sizeof(*cell));
  if (size)  // an empty input may come without a buffer
    memcpy(cell->payload + RELAY_HEADER_SIZE, data, size);
  *rh = relay_header_t{};
  rh->command = command;
  rh->length = uint16_t(size);
  return true;
}
