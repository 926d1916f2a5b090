#pragma once
// Key box: a secret sealed under a passphrase. The magic "ZUBBOX00", the
// passphrase-to-key specifier counted by header_len, a 16-byte IV, the
// enciphered data and a 32-byte MAC over every byte before it. The codec only
// lays the box out; sealing and opening are crypto_pwbox and crypto_unpwbox.

#include "ext/quendle/quendle.h"

#define PWBOX_ENCODED_FIXEDBYTES0 0x5A554242u  // "ZUBB"
#define PWBOX_ENCODED_FIXEDBYTES1 0x4F583030u  // "OX00"

// 57 + header_len + the data length bytes; the data runs to 32 bytes before
// the end of the input.
typedef struct pwbox_encoded_st {
  uint32_t fixedbytes0;
  uint32_t fixedbytes1;
  uint8_t header_len;
  quendle_dynarray_t<uint8_t> skey_header;
  uint8_t iv[16];
  quendle_dynarray_t<uint8_t> data;
  uint8_t hmac[32];
  uint8_t quendle_error_code_;
} pwbox_encoded_t;

// _new returns a record with the magic set, which the caller frees; _check
// returns null when the record can be encoded, else why not; _encoded_len
// returns the size or -1; _clear_errors returns nonzero when an accessor had
// refused something and clears that; _encode returns the bytes written, -1
// (check failed) or -2 (`avail` too small); the MAC goes out as stored.
pwbox_encoded_t *pwbox_encoded_new(void);
void pwbox_encoded_free_(pwbox_encoded_t *obj);
#define pwbox_encoded_free(p) FREE_AND_NULL(pwbox_encoded_free_, (p))
const char *pwbox_encoded_check(const pwbox_encoded_t *obj);
ssize_t pwbox_encoded_encoded_len(const pwbox_encoded_t *obj);
int pwbox_encoded_clear_errors(pwbox_encoded_t *obj);
[[nodiscard]] ssize_t pwbox_encoded_encode(uint8_t *output, size_t avail,
                                           const pwbox_encoded_t *obj);
// Takes the whole input: len_in, -1 (wrong magic) or -2 (truncated);
// *output owns the result or is null.
[[nodiscard]] ssize_t pwbox_encoded_parse(pwbox_encoded_t **output, const uint8_t *input,
                                          size_t len_in);

// Accessors. Indexes must be below the array's length; a refused value or
// length sets the error byte and returns -1.

inline uint32_t pwbox_encoded_get_fixedbytes0(const pwbox_encoded_t *o)
{ return o->fixedbytes0; }
inline int pwbox_encoded_set_fixedbytes0(pwbox_encoded_t *o, uint32_t v)
{ return quendle::set_in(o, o->fixedbytes0, v, quendle::one_of<PWBOX_ENCODED_FIXEDBYTES0>{}); }
inline uint32_t pwbox_encoded_get_fixedbytes1(const pwbox_encoded_t *o)
{ return o->fixedbytes1; }
inline int pwbox_encoded_set_fixedbytes1(pwbox_encoded_t *o, uint32_t v)
{ return quendle::set_in(o, o->fixedbytes1, v, quendle::one_of<PWBOX_ENCODED_FIXEDBYTES1>{}); }
inline uint8_t pwbox_encoded_get_header_len(const pwbox_encoded_t *o)
{ return o->header_len; }
inline int pwbox_encoded_set_header_len(pwbox_encoded_t *o, uint8_t v)
{ o->header_len = v; return 0; }
inline size_t pwbox_encoded_getlen_skey_header(const pwbox_encoded_t *o)
{ return o->skey_header.n_; }
inline uint8_t pwbox_encoded_get_skey_header(pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->skey_header, idx); }
inline uint8_t pwbox_encoded_getconst_skey_header(const pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->skey_header, idx); }
inline int pwbox_encoded_set_skey_header(pwbox_encoded_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->skey_header, idx) = elt; return 0; }
inline int pwbox_encoded_add_skey_header(pwbox_encoded_t *o, uint8_t elt)
{ return quendle::add(o, o->skey_header, elt, UINT8_MAX); }
inline uint8_t *pwbox_encoded_getarray_skey_header(pwbox_encoded_t *o)
{ return o->skey_header.elts_; }
inline const uint8_t *pwbox_encoded_getconstarray_skey_header(const pwbox_encoded_t *o)
{ return o->skey_header.elts_; }
inline int pwbox_encoded_setlen_skey_header(pwbox_encoded_t *o, size_t newlen)
{ return quendle::setlen(o, o->skey_header, newlen, UINT8_MAX); }
inline size_t pwbox_encoded_getlen_iv(const pwbox_encoded_t *)
{ return 16; }
inline uint8_t pwbox_encoded_get_iv(pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->iv, idx); }
inline uint8_t pwbox_encoded_getconst_iv(const pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->iv, idx); }
inline int pwbox_encoded_set_iv(pwbox_encoded_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->iv, idx) = elt; return 0; }
inline uint8_t *pwbox_encoded_getarray_iv(pwbox_encoded_t *o)
{ return o->iv; }
inline const uint8_t *pwbox_encoded_getconstarray_iv(const pwbox_encoded_t *o)
{ return o->iv; }
inline size_t pwbox_encoded_getlen_data(const pwbox_encoded_t *o)
{ return o->data.n_; }
inline uint8_t pwbox_encoded_get_data(pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->data, idx); }
inline uint8_t pwbox_encoded_getconst_data(const pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->data, idx); }
inline int pwbox_encoded_set_data(pwbox_encoded_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->data, idx) = elt; return 0; }
inline int pwbox_encoded_add_data(pwbox_encoded_t *o, uint8_t elt)
{ return quendle::add(o, o->data, elt, quendle::NO_LIMIT); }
inline uint8_t *pwbox_encoded_getarray_data(pwbox_encoded_t *o)
{ return o->data.elts_; }
inline const uint8_t *pwbox_encoded_getconstarray_data(const pwbox_encoded_t *o)
{ return o->data.elts_; }
inline int pwbox_encoded_setlen_data(pwbox_encoded_t *o, size_t newlen)
{ return quendle::setlen(o, o->data, newlen, quendle::NO_LIMIT); }
inline size_t pwbox_encoded_getlen_hmac(const pwbox_encoded_t *)
{ return 32; }
inline uint8_t pwbox_encoded_get_hmac(pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->hmac, idx); }
inline uint8_t pwbox_encoded_getconst_hmac(const pwbox_encoded_t *o, size_t idx)
{ return quendle::at(o->hmac, idx); }
inline int pwbox_encoded_set_hmac(pwbox_encoded_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->hmac, idx) = elt; return 0; }
inline uint8_t *pwbox_encoded_getarray_hmac(pwbox_encoded_t *o)
{ return o->hmac; }
inline const uint8_t *pwbox_encoded_getconstarray_hmac(const pwbox_encoded_t *o)
{ return o->hmac; }
