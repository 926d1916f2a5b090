#pragma once
// Inside of the secret-to-key module, for its tests.

#include <cstddef>
#include <cstdint>

// Bytes hashed by RFC 2440 for count byte c.
uint64_t secret_to_key_rfc2440_count(uint8_t c);

// Computes key_out_len bytes for an untyped specifier of the given type.
// Returns key_out_len or a negative S2K_ code.
[[nodiscard]] int secret_to_key_compute_key(uint8_t *key_out, size_t key_out_len,
                                            const uint8_t *spec, size_t spec_len,
                                            const char *secret, size_t secret_len, int type);
