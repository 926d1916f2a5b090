#pragma once
// Sealing a secret in a key box under a passphrase, and opening it again.
// The box (quendle/pwbox.h) carries a fresh passphrase-to-key specifier and
// IV; from the passphrase come an AES-128-CTR key, which enciphers the
// secret's 4-byte big-endian length, the secret and zero padding to a
// multiple of 128 bytes, and an HMAC-SHA256 key, which authenticates every
// byte of the box before the MAC.

#include <cstddef>
#include <cstdint>

#define UNPWBOX_OKAY 0
#define UNPWBOX_BAD_SECRET -1
#define UNPWBOX_CORRUPTED -2

// Seals input_len bytes under the passphrase, with a specifier made for
// s2k_flags (0 for RFC 2440, S2K_FLAG_PBKDF2). Returns 0 with the box in
// *out (the caller frees it) and its length in *outlen_out, or -1 after an
// internal-error report.
[[nodiscard]] int crypto_pwbox(uint8_t **out, size_t *outlen_out, const uint8_t *input,
                               size_t input_len, const char *secret, size_t secret_len,
                               unsigned s2k_flags);

// Opens a box. Returns UNPWBOX_OKAY with the secret in *out (the caller
// wipes and frees it) and its length in *outlen_out; UNPWBOX_BAD_SECRET
// when the MAC does not match (a wrong passphrase or an altered box); or
// UNPWBOX_CORRUPTED for a box that does not parse or cannot be used. The
// outputs are set only on success.
[[nodiscard]] int crypto_unpwbox(uint8_t **out, size_t *outlen_out, const uint8_t *inp,
                                 size_t input_len, const char *secret, size_t secret_len);
