#pragma once
// Link cells: the fixed-size and variable-length cells of an OR link in
// host and wire form, their commands, and the vocabulary shared by
// circuits.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/malloc/malloc.h"

#define CELL_PAYLOAD_SIZE 509
// Wire size of a fixed-size cell with 4-byte circuit IDs; with 2-byte IDs
// it is two bytes less.
#define CELL_MAX_NETWORK_SIZE 514
// Wire header of a variable-length cell with 4-byte circuit IDs; 5 with
// 2-byte IDs.
#define VAR_CELL_MAX_HEADER_SIZE 7
#define MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS 4
#define MIN_LINK_PROTO_FOR_CHANNEL_PADDING 5

// Cell commands.
#define CELL_PADDING 0
#define CELL_CREATE 1
#define CELL_CREATED 2
#define CELL_RELAY 3
#define CELL_DESTROY 4
#define CELL_CREATE_FAST 5
#define CELL_CREATED_FAST 6
#define CELL_VERSIONS 7
#define CELL_NETINFO 8
#define CELL_RELAY_EARLY 9
#define CELL_CREATE2 10
#define CELL_CREATED2 11
#define CELL_PADDING_NEGOTIATE 12
#define CELL_VPADDING 128
#define CELL_CERTS 129
#define CELL_AUTH_CHALLENGE 130
#define CELL_AUTHENTICATE 131
#define CELL_AUTHORIZE 132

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

// A fixed-size cell in wire form, as circuit queues hold it. `body` is
// always 514 bytes; a cell of a narrow-ID link ends in two zero bytes.
struct packed_cell_t {
  packed_cell_t *next;          // link of the queue it sits in
  uint8_t body[CELL_MAX_NETWORK_SIZE];
  uint32_t inserted_timestamp;  // coarse monotonic stamp when queued
};

// Wire size of one fixed-size cell on a link with or without 4-byte IDs.
constexpr size_t get_cell_network_size(int wide_circ_ids)
{
  return wide_circ_ids ? CELL_MAX_NETWORK_SIZE : CELL_MAX_NETWORK_SIZE - 2;
}
// Wire size of a variable-length cell's header likewise.
constexpr size_t get_var_cell_header_size(int wide_circ_ids)
{
  return wide_circ_ids ? VAR_CELL_MAX_HEADER_SIZE : VAR_CELL_MAX_HEADER_SIZE - 2;
}

// Writes the wire form of `src` into dst->body: circuit ID (4 bytes, or the
// low 2 bytes), command, payload. The queue link and the stamp are left as
// they are. Never fails.
void cell_pack(packed_cell_t *dst, const cell_t *src, int wide_circ_ids);
// Reads a fixed-size cell from the 514 or 512 wire bytes at `src`. Never
// fails.
void cell_unpack(cell_t *dest, const uint8_t *src, int wide_circ_ids);
// Writes the header of a variable-length cell (circuit ID, command,
// payload length) into `hdr_out`, which holds VAR_CELL_MAX_HEADER_SIZE
// bytes; returns the header length, 7 or 5. The payload follows separately.
int var_cell_pack_header(const var_cell_t *cell, uint8_t *hdr_out, int wide_circ_ids);

// The link protocol versions spoken here, oldest first.
extern const uint16_t or_protocol_versions[];
extern const int n_or_protocol_versions;
// 1 for a link protocol version spoken here (1 to 5), else 0.
int is_or_protocol_version_known(int version);

// A cell with room for `payload_len` payload bytes and nothing set, not even
// its length; var_cell_free() releases it. Cells of the usual sizes share one
// block size, and a thread keeps a few released ones for its next cells
// (core/proto/proto_cell.cc).
[[nodiscard]] var_cell_t *var_cell_alloc_(size_t payload_len);
// Releases a cell from var_cell_new, var_cell_copy or a buffer reader;
// accepts null.
void var_cell_free_(var_cell_t *cell);

// A zeroed cell with room for `payload_len` payload bytes; the caller owns
// it and releases it with var_cell_free().
[[nodiscard]] inline var_cell_t *var_cell_new(uint16_t payload_len)
{
  var_cell_t *cell = var_cell_alloc_(payload_len);
  memset(cell, 0, offsetof(var_cell_t, payload) + payload_len);
  cell->payload_len = payload_len;
  return cell;
}

// A new cell with the same header and payload; null gives null.
[[nodiscard]] inline var_cell_t *var_cell_copy(const var_cell_t *src)
{
  if (!src)
    return nullptr;
  var_cell_t *cell = var_cell_alloc_(src->payload_len);
  memcpy(cell, src, offsetof(var_cell_t, payload) + src->payload_len);
  return cell;
}

#define var_cell_free(c) FREE_AND_NULL(var_cell_free_, (c))
