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

QUENDLE_FIELD_IN(pwbox_encoded, fixedbytes0, uint32_t, PWBOX_ENCODED_FIXEDBYTES0)
QUENDLE_FIELD_IN(pwbox_encoded, fixedbytes1, uint32_t, PWBOX_ENCODED_FIXEDBYTES1)
QUENDLE_FIELD(pwbox_encoded, header_len, uint8_t)
QUENDLE_ARRAY_FIELD(pwbox_encoded, skey_header, uint8_t, UINT8_MAX)
QUENDLE_FIXED_ARRAY_FIELD(pwbox_encoded, iv, uint8_t, 16)
QUENDLE_ARRAY_FIELD(pwbox_encoded, data, uint8_t, quendle::NO_LIMIT)
QUENDLE_FIXED_ARRAY_FIELD(pwbox_encoded, hmac, uint8_t, 32)
