#pragma once
// Fixed-size link cells and the vocabulary shared by circuits.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

#define CELL_PAYLOAD_SIZE 509

// Which way a cell travels on a circuit.
typedef enum : int {
  CELL_DIRECTION_IN = 1,  // towards the origin
  CELL_DIRECTION_OUT = 2, // away from the origin
} cell_direction_t;

typedef uint32_t circid_t;
typedef uint16_t streamid_t;

// A fixed-size cell in host form; callers keep it on the stack or inside
// other records.
struct cell_t {
  circid_t circ_id;
  uint8_t command;
  uint8_t payload[CELL_PAYLOAD_SIZE];
};

// A variable-length cell in host form; the payload is allocated in the
// same block as the record.
struct var_cell_t {
  uint8_t command;
  circid_t circ_id;
  uint16_t payload_len;
  uint8_t payload[];
};

// A zeroed cell with room for `payload_len` payload bytes; the caller owns
// it and releases it with var_cell_free().
[[nodiscard]] inline var_cell_t *var_cell_new(uint16_t payload_len)
{
  auto *cell = static_cast<var_cell_t *>(zub_malloc_zero(offsetof(var_cell_t, payload) + payload_len));
  cell->payload_len = payload_len;
  return cell;
}

// A new cell with the same header and payload; null gives null.
[[nodiscard]] inline var_cell_t *var_cell_copy(const var_cell_t *src)
{
  if (!src)
    return nullptr;
  const size_t size = offsetof(var_cell_t, payload) + src->payload_len;
  return static_cast<var_cell_t *>(zub_memdup(src, size));
}

inline void var_cell_free_(var_cell_t *cell) { zub_free_(cell); }
#define var_cell_free(c) FREE_AND_NULL(var_cell_free_, (c))
