#pragma once
// Our Ed25519 entry points over libsodium's edwards25519 arithmetic: the
// operations that fill the two back-end tables of lib/crypt_ops/crypto_ed25519.
// Keys and signatures are plain byte arrays: 32-byte public keys, 64-byte
// expanded secret keys (clamped scalar, then nonce prefix), 64-byte
// signatures (R, then S). Every entry returns 0 on success and -1 on failure
// and keeps no state between calls.
//
// One arithmetic serves both tables. The ref10 entries that have a second
// way to reach the same value use it (no reduction before the base-point
// multiplication, multiply-add for blinding, the field inverse as a power,
// our own arithmetic for the group-order check and public-key blinding), so
// the two tables check each other; the rest are shared.

#include <cstddef>
#include <cstdint>

// Checks libsodium's scalar and group operations and our own field
// arithmetic against stored values.
[[nodiscard]] int ed25519_donna_selftest(void);

// A fresh expanded key from 32 bytes of the strongest generator.
int ed25519_donna_seckey(uint8_t sk[64]);
// SHA-512 of the seed, first half clamped.
int ed25519_donna_seckey_expand(uint8_t sk[64], const uint8_t skseed[32]);
// A = a x B with a = sk bytes 0-31 reduced modulo the group order.
[[nodiscard]] int ed25519_donna_pubkey(uint8_t pk[32], const uint8_t sk[64]);
[[nodiscard]] int ed25519_donna_keygen(uint8_t pk[32], uint8_t sk[64]);
// 0 when the signature is valid for m under pk, else -1.
[[nodiscard]] int ed25519_donna_open(const uint8_t signature[64], const uint8_t *m, size_t mlen,
                                     const uint8_t pk[32]);
// RFC 8032 signing with an expanded key.
[[nodiscard]] int ed25519_donna_sign(uint8_t sig[64], const uint8_t *m, size_t mlen,
                                     const uint8_t sk[64], const uint8_t pk[32]);
// Each of the num items checked alone: valid[i] is 1 or 0; returns 0 exactly
// when every item is valid.
int ed25519_sign_open_batch_donna(const uint8_t **m, const size_t *mlen, const uint8_t **pk,
                                  const uint8_t **RS, size_t num, int *valid);
// Blinding by h = param clamped (byte 0 AND 248, byte 31 AND 63 OR 64): the
// scalar becomes a x h mod l, the nonce prefix a hash of the old one.
int ed25519_donna_blind_secret_key(uint8_t out[64], const uint8_t inp[64],
                                   const uint8_t param[32]);
// h x A; -1 when inp does not decode.
[[nodiscard]] int ed25519_donna_blind_public_key(uint8_t out[32], const uint8_t inp[32],
                                                 const uint8_t param[32]);
// y = (u - 1) / (u + 1) mod 2^255-19 with the sign bit set from signbit.
[[nodiscard]] int ed25519_donna_pubkey_from_curve25519_pubkey(uint8_t out[32],
                                                              const uint8_t inp[32], int signbit);
// The encoding of l x P (l the group order); -1 when pubkey does not decode.
[[nodiscard]] int ed25519_donna_scalarmult_with_group_order(uint8_t out[32],
                                                            const uint8_t pubkey[32]);

// The ref10 table's entries.
[[nodiscard]] int ed25519_ref10_pubkey(uint8_t pk[32], const uint8_t sk[64]);
[[nodiscard]] int ed25519_ref10_keygen(uint8_t pk[32], uint8_t sk[64]);
int ed25519_ref10_blind_secret_key(uint8_t out[64], const uint8_t inp[64],
                                   const uint8_t param[32]);
[[nodiscard]] int ed25519_ref10_blind_public_key(uint8_t out[32], const uint8_t inp[32],
                                                 const uint8_t param[32]);
[[nodiscard]] int ed25519_ref10_pubkey_from_curve25519_pubkey(uint8_t out[32],
                                                              const uint8_t inp[32], int signbit);
[[nodiscard]] int ed25519_ref10_scalarmult_with_group_order(uint8_t out[32],
                                                            const uint8_t pubkey[32]);
inline constexpr auto ed25519_ref10_seckey = ed25519_donna_seckey;
inline constexpr auto ed25519_ref10_seckey_expand = ed25519_donna_seckey_expand;
inline constexpr auto ed25519_ref10_open = ed25519_donna_open;
inline constexpr auto ed25519_ref10_sign = ed25519_donna_sign;
