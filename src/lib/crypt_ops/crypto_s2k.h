#pragma once
// Turning a passphrase into key material under a stored specifier that names
// the algorithm and carries its salt and cost. A typed specifier is a type
// byte followed by the algorithm's parameters:
//   0  RFC 2440 iterated and salted SHA-1: salt (8), count byte (1)
//   1  PBKDF2-HMAC-SHA1: salt (16), log2 of the iteration count (1)
//   2  scrypt (18 bytes); recognised and refused
// A bare 9-byte specifier is the older RFC 2440 form with no type byte.
// A stored specifier-and-key value is the typed specifier followed by the
// key (30, 38 or 51 bytes), or a bare specifier and a 20-byte key (29).

#include <cstddef>
#include <cstdint>

// Bytes of the longest specifier any caller needs room for.
#define S2K_MAXLEN 64

// Makes new specifiers PBKDF2 rather than RFC 2440.
#define S2K_FLAG_PBKDF2 (1u << 2)

#define S2K_TYPE_RFC2440 0
#define S2K_TYPE_PBKDF2 1
#define S2K_TYPE_SCRYPT 2

// Results of every secret-to-key operation.
#define S2K_OKAY 0
#define S2K_FAILED -1
#define S2K_BAD_SECRET -2
#define S2K_BAD_ALGORITHM -3
#define S2K_BAD_PARAMS -4
#define S2K_NO_SCRYPT_SUPPORT -5
#define S2K_TRUNCATED -6
#define S2K_BAD_LEN -7

// Bytes of a bare RFC 2440 specifier: 8 salt bytes, then the count byte.
#define S2K_RFC2440_SPECIFIER_LEN 9

// RFC 2440 iterated and salted SHA-1 of the secret under the 9-byte
// specifier, into key_out_len bytes; beyond 20 bytes the digest is expanded
// with HKDF-SHA256. The count byte c hashes (16 + (c & 15)) << ((c >> 4) + 6)
// bytes of salt-and-secret repeated.
void secret_to_key_rfc2440(char *key_out, size_t key_out_len, const char *secret,
                           size_t secret_len, const char *s2k_specifier);

// Key bytes that a specifier of `type` yields: 20, 32, or -1 (reported as a
// bug) for an unknown type.
int secret_to_key_key_len(int type);

// Derives key_out_len bytes from the secret under a stored specifier (typed,
// or bare 9-byte RFC 2440). Returns S2K_OKAY or a negative S2K_ code.
[[nodiscard]] int secret_to_key_derivekey(uint8_t *key_out, size_t key_out_len,
                                          const uint8_t *spec, size_t spec_len,
                                          const char *secret, size_t secret_len);

// Writes a new typed specifier with a random salt (PBKDF2 with
// S2K_FLAG_PBKDF2, else RFC 2440) into buf. Returns its length with the type
// byte (10 or 18), or S2K_TRUNCATED when buf_len is too small.
[[nodiscard]] int secret_to_key_make_specifier(uint8_t *buf, size_t buf_len, unsigned flags);

// Writes a new typed specifier and the secret's key under it into buf and
// their total length into *len_out. Returns S2K_OKAY or a negative S2K_ code.
[[nodiscard]] int secret_to_key_new(uint8_t *buf, size_t buf_len, size_t *len_out,
                                    const char *secret, size_t secret_len, unsigned flags);

// S2K_OKAY when the secret gives the key stored in spec_and_key,
// S2K_BAD_SECRET when it does not, or another negative S2K_ code for a value
// that cannot be checked.
[[nodiscard]] int secret_to_key_check(const uint8_t *spec_and_key, size_t spec_and_key_len,
                                      const char *secret, size_t secret_len);
