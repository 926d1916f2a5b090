#pragma once
// The extension list that ends every onion-service cell body of the current
// generation: a count, then that many typed, length-prefixed fields. Types
// and bodies are carried as they come; only the list's shape is checked.

#include "ext/quendle/quendle.h"

// Authentication-key types of ESTABLISH_INTRO and INTRODUCE1; the first two
// are of the previous service generation.
enum {
  HS_INTRO_AUTH_KEY_TYPE_LEGACY0 = 0,
  HS_INTRO_AUTH_KEY_TYPE_LEGACY1 = 1,
  HS_INTRO_AUTH_KEY_TYPE_ED25519 = 2,
};

// One field: 2 + field_len bytes.
typedef struct qdl_cell_extension_fields_st {
  uint8_t field_type;
  uint8_t field_len;
  quendle_dynarray_t<uint8_t> field;
  uint8_t quendle_error_code_;
} qdl_cell_extension_fields_t;

// The list: 1 byte of count, then the fields back to back. Bytes after the
// last field are not consumed.
typedef struct qdl_cell_extension_st {
  uint8_t num;
  quendle_dynarray_t<qdl_cell_extension_fields_t *> fields;
  uint8_t quendle_error_code_;
} qdl_cell_extension_t;

// Each record: _new returns a zeroed record the caller frees; _check returns
// null when the record can be encoded, else why not; _encoded_len returns
// the size or -1; _clear_errors returns nonzero when an accessor had refused
// something and clears that; _encode returns the bytes written, -1 (check
// failed) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

QUENDLE_RECORD_DECLS(qdl_cell_extension_fields)
#define qdl_cell_extension_fields_free(p) FREE_AND_NULL(qdl_cell_extension_fields_free_, (p))

QUENDLE_RECORD_DECLS(qdl_cell_extension)
#define qdl_cell_extension_free(p) FREE_AND_NULL(qdl_cell_extension_free_, (p))

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A field array's set frees the element it replaces (set0 does not), add
// takes ownership, setlen frees the elements cut off.

QUENDLE_FIELD(qdl_cell_extension_fields, field_type, uint8_t)
QUENDLE_FIELD(qdl_cell_extension_fields, field_len, uint8_t)
QUENDLE_ARRAY_FIELD(qdl_cell_extension_fields, field, uint8_t, UINT8_MAX)

QUENDLE_FIELD(qdl_cell_extension, num, uint8_t)
QUENDLE_RECORD_ARRAY_FIELD(qdl_cell_extension, fields, qdl_cell_extension_fields, UINT8_MAX)
