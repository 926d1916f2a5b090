#pragma once
// INTRODUCE1 (and INTRODUCE2, the same body forwarded by the introduction
// point), the INTRODUCE_ACK answer, and the plaintext of the section that
// INTRODUCE1 carries encrypted to the service. The encrypted bytes are
// opaque here; the section's link specifiers are those of EXTEND2.

#include "quendle/ed25519_cert.h"
#include "quendle/hs/cell_common.h"

#define QUENDLE_SHA1_LEN 20
#define QUENDLE_REND_COOKIE_LEN 20

enum {
  HS_INTRO_ACK_STATUS_SUCCESS = 0,
  HS_INTRO_ACK_STATUS_UNKNOWN_ID = 1,
  HS_INTRO_ACK_STATUS_BAD_FORMAT = 2,
  HS_INTRO_ACK_STATUS_CANT_RELAY = 3,
};

#define HS_CELL_ONION_KEY_TYPE_NTOR 1

// INTRODUCE1: 23 + auth_key_len + the list, then the encrypted part, which
// runs to the end of the input.
typedef struct qdl_cell_introduce1_st {
  uint8_t legacy_key_id[QUENDLE_SHA1_LEN];  // zero for current services
  uint8_t auth_key_type;                    // 0, 1 or 2
  uint16_t auth_key_len;
  quendle_dynarray_t<uint8_t> auth_key;
  qdl_cell_extension_t *extensions;         // required, if only empty
  quendle_dynarray_t<uint8_t> encrypted;
  uint8_t quendle_error_code_;
} qdl_cell_introduce1_t;

// INTRODUCE_ACK: 2 + the list. Bytes after the list are not consumed.
typedef struct qdl_cell_introduce_ack_st {
  uint16_t status;                          // 0 to 3
  qdl_cell_extension_t *extensions;
  uint8_t quendle_error_code_;
} qdl_cell_introduce_ack_t;

// The decrypted section: cookie, list, the rendezvous point's onion key and
// link specifiers, then padding, which runs to the end of the input.
typedef struct qdl_cell_introduce_encrypted_st {
  uint8_t rend_cookie[QUENDLE_REND_COOKIE_LEN];
  qdl_cell_extension_t *extensions;
  uint8_t onion_key_type;                   // always 1
  uint16_t onion_key_len;
  quendle_dynarray_t<uint8_t> onion_key;
  uint8_t nspec;
  quendle_dynarray_t<link_specifier_t *> nspecs;
  quendle_dynarray_t<uint8_t> pad;
  uint8_t quendle_error_code_;
} qdl_cell_introduce_encrypted_t;

// Each record: _new returns a zeroed record the caller frees; _check returns
// null when the record can be encoded, else why not; _encoded_len returns
// the size or -1; _clear_errors returns nonzero when an accessor had refused
// something and clears that; _encode returns the bytes written, -1 (check
// failed) or -2 (`avail` too small); _parse returns the bytes consumed, -1
// (invalid) or -2 (truncated), *output owning the result or null.

qdl_cell_introduce1_t *qdl_cell_introduce1_new(void);
void qdl_cell_introduce1_free_(qdl_cell_introduce1_t *obj);
#define qdl_cell_introduce1_free(p) FREE_AND_NULL(qdl_cell_introduce1_free_, (p))
const char *qdl_cell_introduce1_check(const qdl_cell_introduce1_t *obj);
ssize_t qdl_cell_introduce1_encoded_len(const qdl_cell_introduce1_t *obj);
int qdl_cell_introduce1_clear_errors(qdl_cell_introduce1_t *obj);
[[nodiscard]] ssize_t qdl_cell_introduce1_encode(uint8_t *output, size_t avail,
                                                 const qdl_cell_introduce1_t *obj);
// Takes the whole input: the encrypted part runs to its end.
[[nodiscard]] ssize_t qdl_cell_introduce1_parse(
    qdl_cell_introduce1_t **output, const uint8_t *input, size_t len_in);

qdl_cell_introduce_ack_t *qdl_cell_introduce_ack_new(void);
void qdl_cell_introduce_ack_free_(qdl_cell_introduce_ack_t *obj);
#define qdl_cell_introduce_ack_free(p) FREE_AND_NULL(qdl_cell_introduce_ack_free_, (p))
const char *qdl_cell_introduce_ack_check(const qdl_cell_introduce_ack_t *obj);
ssize_t qdl_cell_introduce_ack_encoded_len(const qdl_cell_introduce_ack_t *obj);
int qdl_cell_introduce_ack_clear_errors(qdl_cell_introduce_ack_t *obj);
[[nodiscard]] ssize_t qdl_cell_introduce_ack_encode(uint8_t *output, size_t avail,
                                                    const qdl_cell_introduce_ack_t *obj);
[[nodiscard]] ssize_t qdl_cell_introduce_ack_parse(qdl_cell_introduce_ack_t **output,
                                                   const uint8_t *input, size_t len_in);

// Returns a section with onion_key_type 1.
qdl_cell_introduce_encrypted_t *qdl_cell_introduce_encrypted_new(void);
void qdl_cell_introduce_encrypted_free_(qdl_cell_introduce_encrypted_t *obj);
#define qdl_cell_introduce_encrypted_free(p) FREE_AND_NULL(qdl_cell_introduce_encrypted_free_, (p))
const char *qdl_cell_introduce_encrypted_check(const qdl_cell_introduce_encrypted_t *obj);
ssize_t qdl_cell_introduce_encrypted_encoded_len(const qdl_cell_introduce_encrypted_t *obj);
int qdl_cell_introduce_encrypted_clear_errors(qdl_cell_introduce_encrypted_t *obj);
[[nodiscard]] ssize_t qdl_cell_introduce_encrypted_encode(
    uint8_t *output, size_t avail, const qdl_cell_introduce_encrypted_t *obj);
// Takes the whole input: the padding runs to its end.
[[nodiscard]] ssize_t qdl_cell_introduce_encrypted_parse(qdl_cell_introduce_encrypted_t **output,
                                                         const uint8_t *input, size_t len_in);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A nested list's set frees the list it replaces (set0 does not); the link
// specifier array's set frees the element it replaces (set0 does not), add
// takes ownership, setlen frees the elements cut off.

inline size_t qdl_cell_introduce1_getlen_legacy_key_id(const qdl_cell_introduce1_t *)
{ return QUENDLE_SHA1_LEN; }
inline uint8_t qdl_cell_introduce1_get_legacy_key_id(qdl_cell_introduce1_t *o, size_t idx)
{ return quendle::at(o->legacy_key_id, idx); }
inline uint8_t qdl_cell_introduce1_getconst_legacy_key_id(const qdl_cell_introduce1_t *o,
                                                          size_t idx)
{ return quendle::at(o->legacy_key_id, idx); }
inline int qdl_cell_introduce1_set_legacy_key_id(qdl_cell_introduce1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->legacy_key_id, idx) = elt; return 0; }
inline uint8_t *qdl_cell_introduce1_getarray_legacy_key_id(qdl_cell_introduce1_t *o)
{ return o->legacy_key_id; }
inline const uint8_t *qdl_cell_introduce1_getconstarray_legacy_key_id(
    const qdl_cell_introduce1_t *o)
{ return o->legacy_key_id; }
inline uint8_t qdl_cell_introduce1_get_auth_key_type(const qdl_cell_introduce1_t *o)
{ return o->auth_key_type; }
inline int qdl_cell_introduce1_set_auth_key_type(qdl_cell_introduce1_t *o, uint8_t v)
{ return quendle::set_in(o, o->auth_key_type, v, quendle::one_of<0, 1, 2>{}); }
inline uint16_t qdl_cell_introduce1_get_auth_key_len(const qdl_cell_introduce1_t *o)
{ return o->auth_key_len; }
inline int qdl_cell_introduce1_set_auth_key_len(qdl_cell_introduce1_t *o, uint16_t v)
{ o->auth_key_len = v; return 0; }
inline size_t qdl_cell_introduce1_getlen_auth_key(const qdl_cell_introduce1_t *o)
{ return o->auth_key.n_; }
inline uint8_t qdl_cell_introduce1_get_auth_key(qdl_cell_introduce1_t *o, size_t idx)
{ return quendle::at(o->auth_key, idx); }
inline uint8_t qdl_cell_introduce1_getconst_auth_key(const qdl_cell_introduce1_t *o, size_t idx)
{ return quendle::at(o->auth_key, idx); }
inline int qdl_cell_introduce1_set_auth_key(qdl_cell_introduce1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->auth_key, idx) = elt; return 0; }
inline int qdl_cell_introduce1_add_auth_key(qdl_cell_introduce1_t *o, uint8_t elt)
{ return quendle::add(o, o->auth_key, elt, UINT16_MAX); }
inline uint8_t *qdl_cell_introduce1_getarray_auth_key(qdl_cell_introduce1_t *o)
{ return o->auth_key.elts_; }
inline const uint8_t *qdl_cell_introduce1_getconstarray_auth_key(const qdl_cell_introduce1_t *o)
{ return o->auth_key.elts_; }
inline int qdl_cell_introduce1_setlen_auth_key(qdl_cell_introduce1_t *o, size_t newlen)
{ return quendle::setlen(o, o->auth_key, newlen, UINT16_MAX); }
inline qdl_cell_extension_t *qdl_cell_introduce1_get_extensions(qdl_cell_introduce1_t *o)
{ return o->extensions; }
inline const qdl_cell_extension_t *qdl_cell_introduce1_getconst_extensions(
    const qdl_cell_introduce1_t *o)
{ return o->extensions; }
inline int qdl_cell_introduce1_set_extensions(qdl_cell_introduce1_t *o, qdl_cell_extension_t *v)
{ return quendle::set_nested<qdl_cell_extension_free_>(o->extensions, v); }
inline int qdl_cell_introduce1_set0_extensions(qdl_cell_introduce1_t *o, qdl_cell_extension_t *v)
{ o->extensions = v; return 0; }
inline size_t qdl_cell_introduce1_getlen_encrypted(const qdl_cell_introduce1_t *o)
{ return o->encrypted.n_; }
inline uint8_t qdl_cell_introduce1_get_encrypted(qdl_cell_introduce1_t *o, size_t idx)
{ return quendle::at(o->encrypted, idx); }
inline uint8_t qdl_cell_introduce1_getconst_encrypted(const qdl_cell_introduce1_t *o, size_t idx)
{ return quendle::at(o->encrypted, idx); }
inline int qdl_cell_introduce1_set_encrypted(qdl_cell_introduce1_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->encrypted, idx) = elt; return 0; }
inline int qdl_cell_introduce1_add_encrypted(qdl_cell_introduce1_t *o, uint8_t elt)
{ return quendle::add(o, o->encrypted, elt, quendle::NO_LIMIT); }
inline uint8_t *qdl_cell_introduce1_getarray_encrypted(qdl_cell_introduce1_t *o)
{ return o->encrypted.elts_; }
inline const uint8_t *qdl_cell_introduce1_getconstarray_encrypted(const qdl_cell_introduce1_t *o)
{ return o->encrypted.elts_; }
inline int qdl_cell_introduce1_setlen_encrypted(qdl_cell_introduce1_t *o, size_t newlen)
{ return quendle::setlen(o, o->encrypted, newlen, quendle::NO_LIMIT); }

inline uint16_t qdl_cell_introduce_ack_get_status(const qdl_cell_introduce_ack_t *o)
{ return o->status; }
inline int qdl_cell_introduce_ack_set_status(qdl_cell_introduce_ack_t *o, uint16_t v)
{ return quendle::set_in(o, o->status, v, quendle::one_of<0, 1, 2, 3>{}); }
inline qdl_cell_extension_t *qdl_cell_introduce_ack_get_extensions(qdl_cell_introduce_ack_t *o)
{ return o->extensions; }
inline const qdl_cell_extension_t *qdl_cell_introduce_ack_getconst_extensions(
    const qdl_cell_introduce_ack_t *o)
{ return o->extensions; }
inline int qdl_cell_introduce_ack_set_extensions(qdl_cell_introduce_ack_t *o,
                                                 qdl_cell_extension_t *v)
{ return quendle::set_nested<qdl_cell_extension_free_>(o->extensions, v); }
inline int qdl_cell_introduce_ack_set0_extensions(qdl_cell_introduce_ack_t *o,
                                                  qdl_cell_extension_t *v)
{ o->extensions = v; return 0; }

inline size_t qdl_cell_introduce_encrypted_getlen_rend_cookie(
    const qdl_cell_introduce_encrypted_t *)
{ return QUENDLE_REND_COOKIE_LEN; }
inline uint8_t qdl_cell_introduce_encrypted_get_rend_cookie(qdl_cell_introduce_encrypted_t *o,
                                                            size_t idx)
{ return quendle::at(o->rend_cookie, idx); }
inline uint8_t qdl_cell_introduce_encrypted_getconst_rend_cookie(
    const qdl_cell_introduce_encrypted_t *o, size_t idx)
{ return quendle::at(o->rend_cookie, idx); }
inline int qdl_cell_introduce_encrypted_set_rend_cookie(qdl_cell_introduce_encrypted_t *o,
                                                        size_t idx, uint8_t elt)
{ quendle::at(o->rend_cookie, idx) = elt; return 0; }
inline uint8_t *qdl_cell_introduce_encrypted_getarray_rend_cookie(qdl_cell_introduce_encrypted_t *o)
{ return o->rend_cookie; }
inline const uint8_t *qdl_cell_introduce_encrypted_getconstarray_rend_cookie(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->rend_cookie; }
inline qdl_cell_extension_t *qdl_cell_introduce_encrypted_get_extensions(
    qdl_cell_introduce_encrypted_t *o)
{ return o->extensions; }
inline const qdl_cell_extension_t *qdl_cell_introduce_encrypted_getconst_extensions(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->extensions; }
inline int qdl_cell_introduce_encrypted_set_extensions(qdl_cell_introduce_encrypted_t *o,
                                                       qdl_cell_extension_t *v)
{ return quendle::set_nested<qdl_cell_extension_free_>(o->extensions, v); }
inline int qdl_cell_introduce_encrypted_set0_extensions(qdl_cell_introduce_encrypted_t *o,
                                                        qdl_cell_extension_t *v)
{ o->extensions = v; return 0; }
inline uint8_t qdl_cell_introduce_encrypted_get_onion_key_type(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->onion_key_type; }
inline int qdl_cell_introduce_encrypted_set_onion_key_type(qdl_cell_introduce_encrypted_t *o,
                                                           uint8_t v)
{ return quendle::set_in(o, o->onion_key_type, v, quendle::one_of<1>{}); }
inline uint16_t qdl_cell_introduce_encrypted_get_onion_key_len(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->onion_key_len; }
inline int qdl_cell_introduce_encrypted_set_onion_key_len(qdl_cell_introduce_encrypted_t *o,
                                                          uint16_t v)
{ o->onion_key_len = v; return 0; }
inline size_t qdl_cell_introduce_encrypted_getlen_onion_key(const qdl_cell_introduce_encrypted_t *o)
{ return o->onion_key.n_; }
inline uint8_t qdl_cell_introduce_encrypted_get_onion_key(qdl_cell_introduce_encrypted_t *o,
                                                          size_t idx)
{ return quendle::at(o->onion_key, idx); }
inline uint8_t qdl_cell_introduce_encrypted_getconst_onion_key(
    const qdl_cell_introduce_encrypted_t *o, size_t idx)
{ return quendle::at(o->onion_key, idx); }
inline int qdl_cell_introduce_encrypted_set_onion_key(qdl_cell_introduce_encrypted_t *o, size_t idx,
                                                      uint8_t elt)
{ quendle::at(o->onion_key, idx) = elt; return 0; }
inline int qdl_cell_introduce_encrypted_add_onion_key(qdl_cell_introduce_encrypted_t *o,
                                                      uint8_t elt)
{ return quendle::add(o, o->onion_key, elt, UINT16_MAX); }
inline uint8_t *qdl_cell_introduce_encrypted_getarray_onion_key(qdl_cell_introduce_encrypted_t *o)
{ return o->onion_key.elts_; }
inline const uint8_t *qdl_cell_introduce_encrypted_getconstarray_onion_key(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->onion_key.elts_; }
inline int qdl_cell_introduce_encrypted_setlen_onion_key(qdl_cell_introduce_encrypted_t *o,
                                                         size_t newlen)
{ return quendle::setlen(o, o->onion_key, newlen, UINT16_MAX); }
inline uint8_t qdl_cell_introduce_encrypted_get_nspec(const qdl_cell_introduce_encrypted_t *o)
{ return o->nspec; }
inline int qdl_cell_introduce_encrypted_set_nspec(qdl_cell_introduce_encrypted_t *o, uint8_t v)
{ o->nspec = v; return 0; }
inline size_t qdl_cell_introduce_encrypted_getlen_nspecs(const qdl_cell_introduce_encrypted_t *o)
{ return o->nspecs.n_; }
inline link_specifier_t *qdl_cell_introduce_encrypted_get_nspecs(qdl_cell_introduce_encrypted_t *o,
                                                                 size_t idx)
{ return quendle::at(o->nspecs, idx); }
inline const link_specifier_t *qdl_cell_introduce_encrypted_getconst_nspecs(
    const qdl_cell_introduce_encrypted_t *o, size_t idx)
{ return quendle::at(o->nspecs, idx); }
inline int qdl_cell_introduce_encrypted_set_nspecs(qdl_cell_introduce_encrypted_t *o, size_t idx,
                                                   link_specifier_t *elt)
{ return quendle::set_elt<link_specifier_free_>(o->nspecs, idx, elt); }
inline int qdl_cell_introduce_encrypted_set0_nspecs(qdl_cell_introduce_encrypted_t *o, size_t idx,
                                                    link_specifier_t *elt)
{ quendle::at(o->nspecs, idx) = elt; return 0; }
inline int qdl_cell_introduce_encrypted_add_nspecs(qdl_cell_introduce_encrypted_t *o,
                                                   link_specifier_t *elt)
{ return quendle::add(o, o->nspecs, elt, UINT8_MAX); }
inline link_specifier_t **qdl_cell_introduce_encrypted_getarray_nspecs(
    qdl_cell_introduce_encrypted_t *o)
{ return o->nspecs.elts_; }
inline const link_specifier_t *const *qdl_cell_introduce_encrypted_getconstarray_nspecs(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->nspecs.elts_; }
inline int qdl_cell_introduce_encrypted_setlen_nspecs(qdl_cell_introduce_encrypted_t *o,
                                                      size_t newlen)
{ return quendle::setlen<link_specifier_free_>(o, o->nspecs, newlen, UINT8_MAX); }
inline size_t qdl_cell_introduce_encrypted_getlen_pad(const qdl_cell_introduce_encrypted_t *o)
{ return o->pad.n_; }
inline uint8_t qdl_cell_introduce_encrypted_get_pad(qdl_cell_introduce_encrypted_t *o, size_t idx)
{ return quendle::at(o->pad, idx); }
inline uint8_t qdl_cell_introduce_encrypted_getconst_pad(const qdl_cell_introduce_encrypted_t *o,
                                                         size_t idx)
{ return quendle::at(o->pad, idx); }
inline int qdl_cell_introduce_encrypted_set_pad(qdl_cell_introduce_encrypted_t *o, size_t idx,
                                                uint8_t elt)
{ quendle::at(o->pad, idx) = elt; return 0; }
inline int qdl_cell_introduce_encrypted_add_pad(qdl_cell_introduce_encrypted_t *o, uint8_t elt)
{ return quendle::add(o, o->pad, elt, quendle::NO_LIMIT); }
inline uint8_t *qdl_cell_introduce_encrypted_getarray_pad(qdl_cell_introduce_encrypted_t *o)
{ return o->pad.elts_; }
inline const uint8_t *qdl_cell_introduce_encrypted_getconstarray_pad(
    const qdl_cell_introduce_encrypted_t *o)
{ return o->pad.elts_; }
inline int qdl_cell_introduce_encrypted_setlen_pad(qdl_cell_introduce_encrypted_t *o, size_t newlen)
{ return quendle::setlen(o, o->pad, newlen, quendle::NO_LIMIT); }
