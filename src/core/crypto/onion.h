#pragma once
// Circuit-creation requests and their answers in host form, as the circuit
// code hands them to the handshake workers and back.

#include <cstdint>

#include "core/or/cell.h"

#define CELL_CREATE 1
#define CELL_CREATED 2
#define CELL_CREATE_FAST 5
#define CELL_CREATED_FAST 6
#define CELL_CREATE2 10
#define CELL_CREATED2 11

// A CREATE, CREATE_FAST or CREATE2 request.
struct create_cell_t {
  uint8_t cell_type;
  uint16_t handshake_type;
  uint16_t handshake_len;
  uint8_t onionskin[CELL_PAYLOAD_SIZE - 4];
};

// The matching CREATED, CREATED_FAST or CREATED2 answer.
struct created_cell_t {
  uint8_t cell_type;
  uint16_t handshake_len;
  uint8_t reply[CELL_PAYLOAD_SIZE - 2];
};
