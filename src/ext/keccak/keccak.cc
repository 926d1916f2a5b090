/*
 * Runs the Keccak sponge behind fixed-length SHA3 digests and the SHAKE output stream, with the
 * permutation's tables computed at compile time. Input is XORed into the first rate bytes of the
 * state, which is permuted whenever that block fills; padding closes the input, and output is read
 * from the same bytes. Digests and XOFs share one struct, told apart by digest_len, while offset
 * and squeezing carry position and phase between calls. An init call must come first.
 */
#include "ext/keccak/keccak.h"

#include "lib/arch/bytes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr int kRounds = 24;
constexpr uint8_t kDelimSha3 = 0x06;
constexpr uint8_t kDelimShake = 0x1f;

// Round constants: bit 2^j - 1 of round i is output 7i + j of the degree-8
// LFSR x^8 + x^6 + x^5 + x^4 + 1.
constexpr bool lfsr_bit(int t)
{
  if (t % 255 == 0)
    return true;
  // For t = 1 to 7 the single bit only moves up, so the result is 0; at t = 8 it leaves bit 7 and
  // folds back as 0x71, giving 1. That sets bit 1 of the constant of round 1.
  unsigned r = 1;
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100)
      r ^= 0x171;
  }
  return r & 1;
}

constexpr std::array<uint64_t, kRounds> make_round_constants()
{
  std::array<uint64_t, kRounds> rc{};
  for (int i = 0; i < kRounds; ++i)
    for (int j = 0; j <= 6; ++j)
      if (lfsr_bit(j + 7 * i))
        rc[i] |= uint64_t(1) << ((1 << j) - 1);
  return rc;
}

// Rotation of lane (x, y), walking (x, y) -> (y, 2x + 3y) from (1, 0).
constexpr std::array<int, 25> make_rotations()
{
  std::array<int, 25> r{};
  int x = 1, y = 0;
  // The triangular numbers give 1 for lane (1, 0), 3 for (0, 2) and 6 for (2, 1). The walk never
  // reaches (0, 0), which keeps rotation 0.
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

// Where lane (x, y) lands after the lane permutation: (y, 2x + 3y).
constexpr std::array<int, 25> make_destinations()
{
  std::array<int, 25> d{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y)
      d[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return d;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRotations = make_rotations();
constexpr auto kDestinations = make_destinations();

// Inverts kDestinations so that a round can pull each output lane from its source: lane 1 moves to
// 10, hence entry 10 is 1.
constexpr std::array<int, 25> make_sources()
{
  std::array<int, 25> s{};
  for (int i = 0; i < 25; ++i)
    s[kDestinations[i]] = i;
  return s;
}

constexpr auto kSources = make_sources();

static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008ULL);
static_assert(kRotations[1] == 1 && kRotations[24] == 14);

// XORs `len` bytes into the state at its offset; len fits the rate block.
void xor_in(keccak_state *s, const uint8_t *p, size_t len)
{
  size_t off = s->offset;
  // Single bytes go in until the offset is a multiple of 8, so that whole lanes can follow. From
  // offset 5, 12 bytes split into 3, 8 and 1 and leave the offset at 17.
  while (len && (off & 7)) {
    s->a[off >> 3] ^= uint64_t(*p++) << (8 * (off & 7));
    ++off;
    --len;
  }
  for (; len >= 8; len -= 8, off += 8, p += 8)
    s->a[off >> 3] ^= load_le64(p);
  for (; len; --len, ++off)
    s->a[off >> 3] ^= uint64_t(*p++) << (8 * (off & 7));
  s->offset = uint16_t(off);
}

void absorb(keccak_state *s, const uint8_t *p, size_t len)
{
  while (len) {
    size_t take = std::min(len, size_t(s->rate - s->offset));
    xor_in(s, p, take);
    p += take;
    len -= take;
    // Permuting as soon as the block is full keeps offset below rate between calls, which pad()
    // needs to place the delimiter inside the block.
    if (s->offset == s->rate) {
      keccak_f1600(s->a);
      s->offset = 0;
    }
  }
}

void pad(keccak_state *s)
{
  unsigned last = s->rate - 1u;
  s->a[s->offset >> 3] ^= uint64_t(s->delim) << (8 * (s->offset & 7));
  // When one byte of the block is free, both XORs hit it: SHA3 gets 0x06 ^ 0x80 = 0x86.
  s->a[last >> 3] ^= uint64_t(0x80) << (8 * (last & 7));
  keccak_f1600(s->a);
  s->offset = 0;
  s->squeezing = 1;
}

void squeeze(keccak_state *s, uint8_t *out, size_t len)
{
  while (len) {
    // The permutation waits until another byte is wanted, so a read ending on the block's edge
    // leaves offset equal to rate.
    if (s->offset == s->rate) {
      keccak_f1600(s->a);
      s->offset = 0;
    }
    size_t take = std::min(len, size_t(s->rate - s->offset));
    for (size_t i = 0; i < take; ++i, ++s->offset)
      *out++ = uint8_t(s->a[s->offset >> 3] >> (8 * (s->offset & 7)));
    len -= take;
  }
}

void setup(keccak_state *s, unsigned capacity_bytes, uint8_t delim, unsigned digest_len)
{
  memset(s, 0, sizeof(*s));
  // Of the 200 state bytes, 256 bits leave 200 - 64 = 136 for the rate, and 512 bits leave 200 -
  // 128 = 72.
  s->rate = uint16_t(200 - capacity_bytes);
  s->delim = delim;
  s->digest_len = uint16_t(digest_len);
}

int sha3_oneshot(unsigned bits, uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen)
{
  if (!out || (!in && inlen))
    return -1;
  keccak_state s;
  int r = keccak_digest_init(&s, bits);
  if (r == 0)
    r = keccak_digest_update(&s, in, inlen);
  if (r == 0)
    r = keccak_digest_sum(&s, out, outlen);
  explicit_bzero(&s, sizeof(s));
  return r;
}


// One round from `a` into `e`: theta's column parities, then for each output
// row the five rotated, permuted lanes and the row's nonlinear step.
inline void keccak_round(const uint64_t *a, uint64_t *e, uint64_t rc)
{
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int src = kSources[x + 5 * y];
      b[x] = std::rotl(a[src] ^ d[src % 5], kRotations[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

} // namespace

void keccak_f1600(uint64_t state[25])
{
  uint64_t a[25], e[25];
  memcpy(a, state, sizeof(a));
  // Rounds run in pairs, from a to e and back, so the result ends in a; kRounds must stay even.
  for (int round = 0; round < kRounds; round += 2) {
    keccak_round(a, e, kRoundConstants[round]);
    keccak_round(e, a, kRoundConstants[round + 1]);
  }
  memcpy(state, a, sizeof(a));
}

int keccak_digest_init(keccak_state *s, unsigned bits)
{
  if (!s || (bits != 256 && bits != 512))
    return -1;
  setup(s, 2 * bits / 8, kDelimSha3, bits / 8);
  return 0;
}

int keccak_digest_update(keccak_state *s, const uint8_t *data, size_t len)
{
  if (!s || s->digest_len == 0 || s->squeezing || (!data && len))
    return -1;
  absorb(s, data, len);
  return 0;
}

int keccak_digest_sum(const keccak_state *s, uint8_t *out, size_t outlen)
{
  if (!s || s->digest_len == 0 || s->squeezing || outlen > s->digest_len || (!out && outlen))
    return -1;
  // Padding ends the absorbing phase, so it is done on a copy, which is wiped because it holds the
  // same state.
  keccak_state tmp;
  memcpy(&tmp, s, sizeof(tmp));
  pad(&tmp);
  squeeze(&tmp, out, outlen);
  explicit_bzero(&tmp, sizeof(tmp));
  return 0;
}

int keccak_xof_init(keccak_state *s, unsigned bits)
{
  if (!s || bits != 256)
    return -1;
  setup(s, 2 * bits / 8, kDelimShake, 0);
  return 0;
}

int keccak_xof_absorb(keccak_state *s, const uint8_t *data, size_t len)
{
  if (!s || s->digest_len != 0 || s->squeezing || (!data && len))
    return -1;
  absorb(s, data, len);
  return 0;
}

int keccak_xof_squeeze(keccak_state *s, uint8_t *out, size_t outlen)
{
  if (!s || s->digest_len != 0 || (!out && outlen))
    return -1;
  // This runs even for outlen 0, so an empty squeeze also ends absorbing.
  if (!s->squeezing)
    pad(s);
  squeeze(s, out, outlen);
  return 0;
}

int sha3_256(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen)
{
  return sha3_oneshot(256, out, outlen, in, inlen);
}

int sha3_512(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen)
{
  return sha3_oneshot(512, out, outlen, in, inlen);
}
