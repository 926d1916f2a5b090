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

qdl_cell_establish_intro_t *qdl_cell_establish_intro_new(void);
void qdl_cell_establish_intro_free_(qdl_cell_establish_intro_t *obj);
#define qdl_cell_establish_intro_free(p) FREE_AND_NULL(qdl_cell_establish_intro_free_, (p))
const char *qdl_cell_establish_intro_check(const qdl_cell_establish_intro_t *obj);
ssize_t qdl_cell_establish_intro_encoded_len(const qdl_cell_establish_intro_t *obj);
int qdl_cell_establish_intro_clear_errors(qdl_cell_establish_intro_t *obj);
[[nodiscard]] ssize_t qdl_cell_establish_intro_encode(uint8_t *output, size_t avail,
                                                      const qdl_cell_establish_intro_t *obj);
[[nodiscard]] ssize_t qdl_cell_establish_intro_parse(qdl_cell_establish_intro_t **output,
                                                     const uint8_t *input, size_t len_in);

qdl_cell_intro_established_t *qdl_cell_intro_established_new(void);
void qdl_cell_intro_established_free_(qdl_cell_intro_established_t *obj);
#define qdl_cell_intro_established_free(p) FREE_AND_NULL(qdl_cell_intro_established_free_, (p))
const char *qdl_cell_intro_established_check(const qdl_cell_intro_established_t *obj);
ssize_t qdl_cell_intro_established_encoded_len(const qdl_cell_intro_established_t *obj);
int qdl_cell_intro_established_clear_errors(qdl_cell_intro_established_t *obj);
[[nodiscard]] ssize_t qdl_cell_intro_established_encode(uint8_t *output, size_t avail,
                                                        const qdl_cell_intro_established_t *obj);
[[nodiscard]] ssize_t qdl_cell_intro_established_parse(qdl_cell_intro_established_t **output,
                                                       const uint8_t *input, size_t len_in);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A nested list's set frees the list it replaces (set0 does not).

inline const uint8_t *qdl_cell_establish_intro_get_start_cell(const qdl_cell_establish_intro_t *o)
{ return o->start_cell; }
inline uint8_t qdl_cell_establish_intro_get_auth_key_type(const qdl_cell_establish_intro_t *o)
{ return o->auth_key_type; }
inline int qdl_cell_establish_intro_set_auth_key_type(qdl_cell_establish_intro_t *o, uint8_t v)
{ return quendle::set_in(o, o->auth_key_type, v, quendle::one_of<0, 1, 2>{}); }
inline uint16_t qdl_cell_establish_intro_get_auth_key_len(const qdl_cell_establish_intro_t *o)
{ return o->auth_key_len; }
inline int qdl_cell_establish_intro_set_auth_key_len(qdl_cell_establish_intro_t *o, uint16_t v)
{ o->auth_key_len = v; return 0; }
inline size_t qdl_cell_establish_intro_getlen_auth_key(const qdl_cell_establish_intro_t *o)
{ return o->auth_key.n_; }
inline uint8_t qdl_cell_establish_intro_get_auth_key(qdl_cell_establish_intro_t *o, size_t idx)
{ return quendle::at(o->auth_key, idx); }
inline uint8_t qdl_cell_establish_intro_getconst_auth_key(const qdl_cell_establish_intro_t *o,
                                                          size_t idx)
{ return quendle::at(o->auth_key, idx); }
inline int qdl_cell_establish_intro_set_auth_key(qdl_cell_establish_intro_t *o, size_t idx,
                                                 uint8_t elt)
{ quendle::at(o->auth_key, idx) = elt; return 0; }
inline int qdl_cell_establish_intro_add_auth_key(qdl_cell_establish_intro_t *o, uint8_t elt)
{ return quendle::add(o, o->auth_key, elt, UINT16_MAX); }
inline uint8_t *qdl_cell_establish_intro_getarray_auth_key(qdl_cell_establish_intro_t *o)
{ return o->auth_key.elts_; }
inline const uint8_t *qdl_cell_establish_intro_getconstarray_auth_key(
    const qdl_cell_establish_intro_t *o)
{ return o->auth_key.elts_; }
inline int qdl_cell_establish_intro_setlen_auth_key(qdl_cell_establish_intro_t *o, size_t newlen)
{ return quendle::setlen(o, o->auth_key, newlen, UINT16_MAX); }
inline qdl_cell_extension_t *qdl_cell_establish_intro_get_extensions(qdl_cell_establish_intro_t *o)
{ return o->extensions; }
inline const qdl_cell_extension_t *qdl_cell_establish_intro_getconst_extensions(
    const qdl_cell_establish_intro_t *o)
{ return o->extensions; }
inline int qdl_cell_establish_intro_set_extensions(qdl_cell_establish_intro_t *o,
                                                   qdl_cell_extension_t *v)
{ return quendle::set_nested<qdl_cell_extension_free_>(o->extensions, v); }
inline int qdl_cell_establish_intro_set0_extensions(qdl_cell_establish_intro_t *o,
                                                    qdl_cell_extension_t *v)
{ o->extensions = v; return 0; }
inline const uint8_t *qdl_cell_establish_intro_get_end_mac_fields(
    const qdl_cell_establish_intro_t *o)
{ return o->end_mac_fields; }
inline size_t qdl_cell_establish_intro_getlen_handshake_mac(const qdl_cell_establish_intro_t *)
{ return QUENDLE_SHA3_256_LEN; }
inline uint8_t qdl_cell_establish_intro_get_handshake_mac(qdl_cell_establish_intro_t *o, size_t idx)
{ return quendle::at(o->handshake_mac, idx); }
inline uint8_t qdl_cell_establish_intro_getconst_handshake_mac(const qdl_cell_establish_intro_t *o,
                                                               size_t idx)
{ return quendle::at(o->handshake_mac, idx); }
inline int qdl_cell_establish_intro_set_handshake_mac(qdl_cell_establish_intro_t *o, size_t idx,
                                                      uint8_t elt)
{ quendle::at(o->handshake_mac, idx) = elt; return 0; }
inline uint8_t *qdl_cell_establish_intro_getarray_handshake_mac(qdl_cell_establish_intro_t *o)
{ return o->handshake_mac; }
inline const uint8_t *qdl_cell_establish_intro_getconstarray_handshake_mac(
    const qdl_cell_establish_intro_t *o)
{ return o->handshake_mac; }
inline const uint8_t *qdl_cell_establish_intro_get_end_sig_fields(
    const qdl_cell_establish_intro_t *o)
{ return o->end_sig_fields; }
inline uint16_t qdl_cell_establish_intro_get_sig_len(const qdl_cell_establish_intro_t *o)
{ return o->sig_len; }
inline int qdl_cell_establish_intro_set_sig_len(qdl_cell_establish_intro_t *o, uint16_t v)
{ o->sig_len = v; return 0; }
inline size_t qdl_cell_establish_intro_getlen_sig(const qdl_cell_establish_intro_t *o)
{ return o->sig.n_; }
inline uint8_t qdl_cell_establish_intro_get_sig(qdl_cell_establish_intro_t *o, size_t idx)
{ return quendle::at(o->sig, idx); }
inline uint8_t qdl_cell_establish_intro_getconst_sig(const qdl_cell_establish_intro_t *o,
                                                     size_t idx)
{ return quendle::at(o->sig, idx); }
inline int qdl_cell_establish_intro_set_sig(qdl_cell_establish_intro_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->sig, idx) = elt; return 0; }
inline int qdl_cell_establish_intro_add_sig(qdl_cell_establish_intro_t *o, uint8_t elt)
{ return quendle::add(o, o->sig, elt, UINT16_MAX); }
inline uint8_t *qdl_cell_establish_intro_getarray_sig(qdl_cell_establish_intro_t *o)
{ return o->sig.elts_; }
inline const uint8_t *qdl_cell_establish_intro_getconstarray_sig(
    const qdl_cell_establish_intro_t *o)
{ return o->sig.elts_; }
inline int qdl_cell_establish_intro_setlen_sig(qdl_cell_establish_intro_t *o, size_t newlen)
{ return quendle::setlen(o, o->sig, newlen, UINT16_MAX); }

inline qdl_cell_extension_t *qdl_cell_intro_established_get_extensions(
    qdl_cell_intro_established_t *o)
{ return o->extensions; }
inline const qdl_cell_extension_t *qdl_cell_intro_established_getconst_extensions(
    const qdl_cell_intro_established_t *o)
{ return o->extensions; }
inline int qdl_cell_intro_established_set_extensions(qdl_cell_intro_established_t *o,
                                                     qdl_cell_extension_t *v)
{ return quendle::set_nested<qdl_cell_extension_free_>(o->extensions, v); }
inline int qdl_cell_intro_established_set0_extensions(qdl_cell_intro_established_t *o,
                                                      qdl_cell_extension_t *v)
{ o->extensions = v; return 0; }
