#pragma once
// Key derivation: the SHA-1 counter expansion of the older circuit
// handshakes and HKDF-SHA256 (RFC 5869).

#include <cstddef>
#include <cstdint>

// key_out = SHA1(K | 00) | SHA1(K | 01) | ... cut to key_out_len bytes
// (at most 5120). 0, or -1 when a digest fails.
[[nodiscard]] int crypto_expand_key_material_TAP(const uint8_t *key_in, size_t key_in_len,
                                                 uint8_t *key_out, size_t key_out_len);
// HKDF-SHA256: key_in non-empty, info at most 128 bytes, key_out_len at most
// 255 blocks (8160 bytes); breaches are fatal. Returns 0.
int crypto_expand_key_material_rfc5869_sha256(const uint8_t *key_in, size_t key_in_len,
                                              const uint8_t *salt_in, size_t salt_in_len,
                                              const uint8_t *info_in, size_t info_in_len,
                                              uint8_t *key_out, size_t key_out_len);
