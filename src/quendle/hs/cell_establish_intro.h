#pragma once
// ESTABLISH_INTRO, by which a service asks a relay to be its introduction
// point, and the relay's INTRO_ESTABLISHED answer. Parsing records where the
// MAC-covered and the signed spans end, so that the receiver checks both
// over the exact bytes received; the codec itself neither MACs nor signs.

#include "quendle/hs/cell_common.h"

#define QUENDLE_SHA3_256_LEN 32

// ESTABLISH_INTRO: 37 + auth_key_len + the list + sig_len bytes. The MAC
// covers the bytes from start_cell to end_mac_fields, the signature those
// from start_cell to end_sig_fields. Bytes after the signature are not
// consumed.
typedef struct qdl_cell_establish_intro_st {
  const uint8_t *start_cell;         // into the parsed input; set by parse only
  uint8_t auth_key_type;             // 0, 1 or 2
  uint16_t auth_key_len;
  quendle_dynarray_t<uint8_t> auth_key;
  qdl_cell_extension_t *extensions;  // required, if only empty
  const uint8_t *end_mac_fields;     // into the parsed input; set by parse only
  uint8_t handshake_mac[QUENDLE_SHA3_256_LEN];
  const uint8_t *end_sig_fields;     // into the parsed input; set by parse only
  uint16_t sig_len;
  quendle_dynarray_t<uint8_t> sig;
  uint8_t quendle_error_code_;
} qdl_cell_establish_intro_t;

// INTRO_ESTABLISHED: the extension list alone.
typedef struct qdl_cell_intro_established_st {
  qdl_cell_extension_t *extensions;
  uint8_t quendle_error_code_;
} qdl_cell_intro_established_t;

// Each record: _new returns a zeroed record the caller frees; _check returns
// null when the record can be encoded, else why not; _encoded_len returns
// the size or -1; _clear_errors returns nonzero when an accessor had refused
// something and clears that; _encode returns the bytes written, -1 (check
// failed) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

QUENDLE_RECORD_DECLS(qdl_cell_establish_intro)
#define qdl_cell_establish_intro_free(p) FREE_AND_NULL(qdl_cell_establish_intro_free_, (p))

QUENDLE_RECORD_DECLS(qdl_cell_intro_established)
#define qdl_cell_intro_established_free(p) FREE_AND_NULL(qdl_cell_intro_established_free_, (p))

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A nested list's set frees the list it replaces (set0 does not).

inline const uint8_t *qdl_cell_establish_intro_get_start_cell(const qdl_cell_establish_intro_t *o)
{ return o->start_cell; }
QUENDLE_FIELD_IN(qdl_cell_establish_intro, auth_key_type, uint8_t, 0, 1, 2)
QUENDLE_FIELD(qdl_cell_establish_intro, auth_key_len, uint16_t)
QUENDLE_ARRAY_FIELD(qdl_cell_establish_intro, auth_key, uint8_t, UINT16_MAX)
QUENDLE_NESTED_FIELD(qdl_cell_establish_intro, extensions, qdl_cell_extension)
inline const uint8_t *qdl_cell_establish_intro_get_end_mac_fields(
    const qdl_cell_establish_intro_t *o)
{ return o->end_mac_fields; }
QUENDLE_FIXED_ARRAY_FIELD(qdl_cell_establish_intro, handshake_mac, uint8_t, QUENDLE_SHA3_256_LEN)
inline const uint8_t *qdl_cell_establish_intro_get_end_sig_fields(
    const qdl_cell_establish_intro_t *o)
{ return o->end_sig_fields; }
QUENDLE_FIELD(qdl_cell_establish_intro, sig_len, uint16_t)
QUENDLE_ARRAY_FIELD(qdl_cell_establish_intro, sig, uint8_t, UINT16_MAX)

QUENDLE_NESTED_FIELD(qdl_cell_intro_established, extensions, qdl_cell_extension)
