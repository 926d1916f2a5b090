#pragma once
// What the targets over the circuit-creation and extension bodies share: the
// input is a command byte and then the bytes of the cell or body; a parsed
// record must be written and parsed back to itself.

#include <cstdint>
#include <cstring>

#include "core/crypto/onion.h"
#include "lib/log/util_bug.h"

// The fixed cell a target's input stands for: its command, then up to a
// payload's worth of bytes, the rest zero.
inline bool fuzz_input_cell(const uint8_t *data, size_t size, cell_t *cell_out)
{
  if (size < 1)
    return false;
  memset(cell_out, 0, sizeof(*cell_out));
  cell_out->command = data[0];
  const size_t n = size - 1 < sizeof(cell_out->payload) ? size - 1 : sizeof(cell_out->payload);
  memcpy(cell_out->payload, data + 1, n);
  return true;
}

inline bool same_create(const create_cell_t &a, const create_cell_t &b)
{
  return a.cell_type == b.cell_type && a.handshake_type == b.handshake_type &&
         a.handshake_len == b.handshake_len &&
         memcmp(a.onionskin, b.onionskin, sizeof(a.onionskin)) == 0;
}

inline bool same_created(const created_cell_t &a, const created_cell_t &b)
{
  return a.cell_type == b.cell_type && a.handshake_len == b.handshake_len &&
         memcmp(a.reply, b.reply, sizeof(a.reply)) == 0;
}
