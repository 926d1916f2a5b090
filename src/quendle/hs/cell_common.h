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

qdl_cell_extension_fields_t *qdl_cell_extension_fields_new(void);
void qdl_cell_extension_fields_free_(qdl_cell_extension_fields_t *obj);
#define qdl_cell_extension_fields_free(p) FREE_AND_NULL(qdl_cell_extension_fields_free_, (p))
const char *qdl_cell_extension_fields_check(const qdl_cell_extension_fields_t *obj);
ssize_t qdl_cell_extension_fields_encoded_len(const qdl_cell_extension_fields_t *obj);
int qdl_cell_extension_fields_clear_errors(qdl_cell_extension_fields_t *obj);
[[nodiscard]] ssize_t qdl_cell_extension_fields_encode(uint8_t *output, size_t avail,
                                                       const qdl_cell_extension_fields_t *obj);
[[nodiscard]] ssize_t qdl_cell_extension_fields_parse(qdl_cell_extension_fields_t **output,
                                                      const uint8_t *input, size_t len_in);

qdl_cell_extension_t *qdl_cell_extension_new(void);
void qdl_cell_extension_free_(qdl_cell_extension_t *obj);
#define qdl_cell_extension_free(p) FREE_AND_NULL(qdl_cell_extension_free_, (p))
const char *qdl_cell_extension_check(const qdl_cell_extension_t *obj);
ssize_t qdl_cell_extension_encoded_len(const qdl_cell_extension_t *obj);
int qdl_cell_extension_clear_errors(qdl_cell_extension_t *obj);
[[nodiscard]] ssize_t qdl_cell_extension_encode(uint8_t *output, size_t avail,
                                                const qdl_cell_extension_t *obj);
[[nodiscard]] ssize_t qdl_cell_extension_parse(qdl_cell_extension_t **output, const uint8_t *input,
                                               size_t len_in);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A field array's set frees the element it replaces (set0 does not), add
// takes ownership, setlen frees the elements cut off.

inline uint8_t qdl_cell_extension_fields_get_field_type(const qdl_cell_extension_fields_t *o)
{ return o->field_type; }
inline int qdl_cell_extension_fields_set_field_type(qdl_cell_extension_fields_t *o, uint8_t v)
{ o->field_type = v; return 0; }
inline uint8_t qdl_cell_extension_fields_get_field_len(const qdl_cell_extension_fields_t *o)
{ return o->field_len; }
inline int qdl_cell_extension_fields_set_field_len(qdl_cell_extension_fields_t *o, uint8_t v)
{ o->field_len = v; return 0; }
inline size_t qdl_cell_extension_fields_getlen_field(const qdl_cell_extension_fields_t *o)
{ return o->field.n_; }
inline uint8_t qdl_cell_extension_fields_get_field(qdl_cell_extension_fields_t *o, size_t idx)
{ return quendle::at(o->field, idx); }
inline uint8_t qdl_cell_extension_fields_getconst_field(const qdl_cell_extension_fields_t *o,
                                                        size_t idx)
{ return quendle::at(o->field, idx); }
inline int qdl_cell_extension_fields_set_field(qdl_cell_extension_fields_t *o, size_t idx,
                                               uint8_t elt)
{ quendle::at(o->field, idx) = elt; return 0; }
inline int qdl_cell_extension_fields_add_field(qdl_cell_extension_fields_t *o, uint8_t elt)
{ return quendle::add(o, o->field, elt, UINT8_MAX); }
inline uint8_t *qdl_cell_extension_fields_getarray_field(qdl_cell_extension_fields_t *o)
{ return o->field.elts_; }
inline const uint8_t *qdl_cell_extension_fields_getconstarray_field(
    const qdl_cell_extension_fields_t *o)
{ return o->field.elts_; }
inline int qdl_cell_extension_fields_setlen_field(qdl_cell_extension_fields_t *o, size_t newlen)
{ return quendle::setlen(o, o->field, newlen, UINT8_MAX); }

inline uint8_t qdl_cell_extension_get_num(const qdl_cell_extension_t *o)
{ return o->num; }
inline int qdl_cell_extension_set_num(qdl_cell_extension_t *o, uint8_t v)
{ o->num = v; return 0; }
inline size_t qdl_cell_extension_getlen_fields(const qdl_cell_extension_t *o)
{ return o->fields.n_; }
inline qdl_cell_extension_fields_t *qdl_cell_extension_get_fields(qdl_cell_extension_t *o,
                                                                  size_t idx)
{ return quendle::at(o->fields, idx); }
inline const qdl_cell_extension_fields_t *qdl_cell_extension_getconst_fields(
    const qdl_cell_extension_t *o, size_t idx)
{ return quendle::at(o->fields, idx); }
inline int qdl_cell_extension_set_fields(qdl_cell_extension_t *o, size_t idx,
                                         qdl_cell_extension_fields_t *elt)
{ return quendle::set_elt<qdl_cell_extension_fields_free_>(o->fields, idx, elt); }
inline int qdl_cell_extension_set0_fields(qdl_cell_extension_t *o, size_t idx,
                                          qdl_cell_extension_fields_t *elt)
{ quendle::at(o->fields, idx) = elt; return 0; }
inline int qdl_cell_extension_add_fields(qdl_cell_extension_t *o, qdl_cell_extension_fields_t *elt)
{ return quendle::add(o, o->fields, elt, UINT8_MAX); }
inline qdl_cell_extension_fields_t **qdl_cell_extension_getarray_fields(qdl_cell_extension_t *o)
{ return o->fields.elts_; }
inline const qdl_cell_extension_fields_t *const *qdl_cell_extension_getconstarray_fields(
    const qdl_cell_extension_t *o)
{ return o->fields.elts_; }
inline int qdl_cell_extension_setlen_fields(qdl_cell_extension_t *o, size_t newlen)
{ return quendle::setlen<qdl_cell_extension_fields_free_>(o, o->fields, newlen, UINT8_MAX); }
