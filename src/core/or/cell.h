#pragma once
// Fixed-size link cells and the vocabulary shared by circuits.

#include <cstdint>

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
