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

qdl_cell_rendezvous2_t *qdl_cell_rendezvous2_new(void);
void qdl_cell_rendezvous2_free_(qdl_cell_rendezvous2_t *obj);
#define qdl_cell_rendezvous2_free(p) FREE_AND_NULL(qdl_cell_rendezvous2_free_, (p))
const char *qdl_cell_rendezvous2_check(const qdl_cell_rendezvous2_t *obj);
ssize_t qdl_cell_rendezvous2_encoded_len(const qdl_cell_rendezvous2_t *obj);
int qdl_cell_rendezvous2_clear_errors(qdl_cell_rendezvous2_t *obj);
[[nodiscard]] ssize_t qdl_cell_rendezvous2_encode(uint8_t *output, size_t avail,
                                                  const qdl_cell_rendezvous2_t *obj);
[[nodiscard]] ssize_t qdl_cell_rendezvous2_parse(qdl_cell_rendezvous2_t **output,
                                                 const uint8_t *input, size_t len_in);

// Accessors. Indexes must be below the array's length.

inline size_t qdl_cell_rendezvous1_getlen_rendezvous_cookie(const qdl_cell_rendezvous1_t *)
{ return QUENDLE_REND_COOKIE_LEN; }
inline uint8_t qdl_cell_rendezvous1_get_rendezvous_cookie(qdl_cell_rendezvous1_t *o, size_t idx)
{ return quendle::at(o->rendezvous_cookie, idx); }
inline uint8_t qdl_cell_rendezvous1_getconst_rendezvous_cookie(const qdl_cell_rendezvous1_t *o,
                                                               size_t idx)
{ return quendle::at(o->rendezvous_cookie, idx); }
inline int qdl_cell_rendezvous1_set_rendezvous_cookie(qdl_cell_rendezvous1_t *o, size_t idx,
                                                      uint8_t elt)
{ quendle::at(o->rendezvous_cookie, idx) = elt; return 0; }
inline uint8_t *qdl_cell_rendezvous1_getarray_rendezvous_cookie(qdl_cell_rendezvous1_t *o)
{ return o->rendezvous_cookie; }
inline const uint8_t *qdl_cell_rendezvous1_getconstarray_rendezvous_cookie(
    const qdl_cell_rendezvous1_t *o)
{ return o->rendezvous_cookie; }
inline size_t qdl_cell_rendezvous1_getlen_handshake_info(const qdl_cell_rendezvous1_t *o)
{ return o->handshake_info.n_; }
inline uint8_t qdl_cell_rendezvous1_get_handshake_info(qdl_cell_rendezvous1_t *o, size_t idx)
{ return quendle::at(o->handshake_info, idx); }
inline uint8_t qdl_cell_rendezvous1_getconst_handshake_info(const qdl_cell_rendezvous1_t *o,
                                                            size_t idx)
{ return quendle::at(o->handshake_info, idx); }
inline int qdl_cell_rendezvous1_set_handshake_info(qdl_cell_rendezvous1_t *o, size_t idx,
                                                   uint8_t elt)
{ quendle::at(o->handshake_info, idx) = elt; return 0; }
inline int qdl_cell_rendezvous1_add_handshake_info(qdl_cell_rendezvous1_t *o, uint8_t elt)
{ return quendle::add(o, o->handshake_info, elt, quendle::NO_LIMIT); }
inline uint8_t *qdl_cell_rendezvous1_getarray_handshake_info(qdl_cell_rendezvous1_t *o)
{ return o->handshake_info.elts_; }
inline const uint8_t *qdl_cell_rendezvous1_getconstarray_handshake_info(
    const qdl_cell_rendezvous1_t *o)
{ return o->handshake_info.elts_; }
inline int qdl_cell_rendezvous1_setlen_handshake_info(qdl_cell_rendezvous1_t *o, size_t newlen)
{ return quendle::setlen(o, o->handshake_info, newlen, quendle::NO_LIMIT); }

inline size_t qdl_cell_rendezvous2_getlen_handshake_info(const qdl_cell_rendezvous2_t *)
{ return QUENDLE_HANDSHAKE_INFO_LEN; }
inline uint8_t qdl_cell_rendezvous2_get_handshake_info(qdl_cell_rendezvous2_t *o, size_t idx)
{ return quendle::at(o->handshake_info, idx); }
inline uint8_t qdl_cell_rendezvous2_getconst_handshake_info(const qdl_cell_rendezvous2_t *o,
                                                            size_t idx)
{ return quendle::at(o->handshake_info, idx); }
inline int qdl_cell_rendezvous2_set_handshake_info(qdl_cell_rendezvous2_t *o, size_t idx,
                                                   uint8_t elt)
{ quendle::at(o->handshake_info, idx) = elt; return 0; }
inline uint8_t *qdl_cell_rendezvous2_getarray_handshake_info(qdl_cell_rendezvous2_t *o)
{ return o->handshake_info; }
inline const uint8_t *qdl_cell_rendezvous2_getconstarray_handshake_info(
    const qdl_cell_rendezvous2_t *o)
{ return o->handshake_info; }
