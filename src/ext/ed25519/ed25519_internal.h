#pragma once
// Helpers shared by the files of our Ed25519 layer.

#include <cstdint>
#include <cstring>

// 64 bytes of little-endian input for libsodium's reduction modulo l.
inline void ed25519_scalar_widen(uint8_t wide[64], const uint8_t s[32])
{
  memcpy(wide, s, 32);
  memset(wide + 32, 0, 32);
}

// RFC 7748 / RFC 8032 clamping of a 32-byte scalar in place.
inline void ed25519_clamp(uint8_t s[32])
{
  s[0] &= 248;
  s[31] &= 63;
  s[31] |= 64;
}

// The group order l = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
extern const uint8_t ed25519_group_order[32];
// The identity point: 1 followed by 31 zero bytes.
extern const uint8_t ed25519_identity[32];
