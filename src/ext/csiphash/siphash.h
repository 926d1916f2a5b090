#pragma once
// SipHash-2-4: a keyed 64-bit hash for short inputs (Aumasson and Bernstein).

#include <cstdint>

// A 128-bit key; k0 holds key bytes 0-7 and k1 bytes 8-15, little-endian.
struct sipkey {
  uint64_t k0;
  uint64_t k1;
};

// SipHash-2-4 of the src_sz bytes at src under key.
uint64_t siphash24(const void *src, unsigned long src_sz, const struct sipkey *key);
