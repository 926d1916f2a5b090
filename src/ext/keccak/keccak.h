#pragma once
// Keccak-f[1600] sponge: SHA3-256, SHA3-512 and SHAKE-256 with incremental
// absorb and squeeze. The state is a plain struct so that callers may copy
// it byte for byte (running digests take checkpoints that way).

#include <cstddef>
#include <cstdint>

struct keccak_state {
  uint64_t a[25];      // lanes, index x + 5y
  uint16_t rate;       // bytes absorbed or squeezed per permutation
  uint16_t offset;     // position inside the current rate block
  uint16_t digest_len; // fixed output length of a digest; 0 for an XOF
  uint8_t delim;       // domain byte of the padding
  uint8_t squeezing;   // set once the input has been padded
};

// Each returns 0, or -1 on misuse (unknown size, null pointer, absorbing into
// an XOF that is already squeezing, asking a digest for more than its length).

// Sets up SHA3-`bits` for bits 256 or 512.
[[nodiscard]] int keccak_digest_init(keccak_state *s, unsigned bits);
[[nodiscard]] int keccak_digest_update(keccak_state *s, const uint8_t *data, size_t len);
// Writes the first `outlen` bytes of the digest of everything absorbed so far;
// `s` is left untouched and may keep absorbing.
[[nodiscard]] int keccak_digest_sum(const keccak_state *s, uint8_t *out, size_t outlen);

// Sets up SHAKE-`bits`; only 256 is offered.
[[nodiscard]] int keccak_xof_init(keccak_state *s, unsigned bits);
[[nodiscard]] int keccak_xof_absorb(keccak_state *s, const uint8_t *data, size_t len);
// Pads on first use; every call continues the output stream.
[[nodiscard]] int keccak_xof_squeeze(keccak_state *s, uint8_t *out, size_t outlen);

// One-shot digests; `outlen` at most 32 (resp. 64) bytes: a prefix of the digest.
[[nodiscard]] int sha3_256(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen);
[[nodiscard]] int sha3_512(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen);

// The bare permutation, for tests.
void keccak_f1600(uint64_t state[25]);
