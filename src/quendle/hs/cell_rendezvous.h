#pragma once
// RENDEZVOUS1, which the service sends to the rendezvous point, and
// RENDEZVOUS2, in which that point relays the handshake part to the client.
// The handshake bytes are carried, not interpreted.

#include "ext/quendle/quendle.h"

#define QUENDLE_REND_COOKIE_LEN 20
#define QUENDLE_HANDSHAKE_INFO_LEN 64

// RENDEZVOUS1: the cookie, then handshake bytes to the end of the input.
typedef struct qdl_cell_rendezvous1_st {
  uint8_t rendezvous_cookie[QUENDLE_REND_COOKIE_LEN];
  quendle_dynarray_t<uint8_t> handshake_info;
  uint8_t quendle_error_code_;
} qdl_cell_rendezvous1_t;

// RENDEZVOUS2: exactly 64 bytes; the rest of a longer payload is left alone.
typedef struct qdl_cell_rendezvous2_st {
  uint8_t handshake_info[QUENDLE_HANDSHAKE_INFO_LEN];
  uint8_t quendle_error_code_;
} qdl_cell_rendezvous2_t;

// Each record: _new returns a zeroed record the caller frees; _check returns
// null when the record can be encoded, else why not; _encoded_len returns
// the size or -1; _clear_errors returns nonzero when an accessor had refused
// something and clears that; _encode returns the bytes written, -1 (check
// failed) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

qdl_cell_rendezvous1_t *qdl_cell_rendezvous1_new(void);
void qdl_cell_rendezvous1_free_(qdl_cell_rendezvous1_t *obj);
#define qdl_cell_rendezvous1_free(p) FREE_AND_NULL(qdl_cell_rendezvous1_free_, (p))
const char *qdl_cell_rendezvous1_check(const qdl_cell_rendezvous1_t *obj);
ssize_t qdl_cell_rendezvous1_encoded_len(const qdl_cell_rendezvous1_t *obj);
int qdl_cell_rendezvous1_clear_errors(qdl_cell_rendezvous1_t *obj);
[[nodiscard]] ssize_t qdl_cell_rendezvous1_encode(uint8_t *output, size_t avail,
                                                  const qdl_cell_rendezvous1_t *obj);
// Takes the whole input: the handshake part runs to its end.
[[nodiscard]] ssize_t qdl_cell_rendezvous1_parse(qdl_cell_rendezvous1_t **output,
                                                 const uint8_t *input, size_t len_in);

QUENDLE_RECORD_DECLS(qdl_cell_rendezvous2)
#define qdl_cell_rendezvous2_free(p) FREE_AND_NULL(qdl_cell_rendezvous2_free_, (p))

// Accessors. Indexes must be below the array's length.

QUENDLE_FIXED_ARRAY_FIELD(qdl_cell_rendezvous1, rendezvous_cookie, uint8_t, QUENDLE_REND_COOKIE_LEN)
QUENDLE_ARRAY_FIELD(qdl_cell_rendezvous1, handshake_info, uint8_t, quendle::NO_LIMIT)

QUENDLE_FIXED_ARRAY_FIELD(qdl_cell_rendezvous2, handshake_info, uint8_t, QUENDLE_HANDSHAKE_INFO_LEN)
