// The Ed25519 public key of a curve25519 public key: the birational map from
// the Montgomery u-coordinate to the Edwards y-coordinate.
#include <cstdint>
#include <cstring>

#include "ext/ed25519/ed25519_zub.h"
#include "ext/ed25519/edwards_bn.h"

namespace {

// Arithmetic mod p = 2^255 - 19 in five 51-bit limbs, for the donna path:
// one inversion here is a tenth of the BIGNUM one, whose setup dominates.
// Public data only, so nothing needs to be constant time.
using fe = uint64_t[5];
using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

uint64_t load64_le(const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// The top bit of the 32 bytes is dropped.
void fe_from_bytes(fe h, const uint8_t s[32])
{
  const uint64_t w0 = load64_le(s), w1 = load64_le(s + 8), w2 = load64_le(s + 16),
                 w3 = load64_le(s + 24);
  h[0] = w0 & kMask51;
  h[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  h[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  h[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  h[4] = (w3 >> 12) & kMask51;
}

void fe_carry(fe h)
{
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[0] += 19 * (h[4] >> 51);
  h[4] &= kMask51;
}

// The canonical value, below p, as 32 little-endian bytes.
void fe_to_bytes(uint8_t s[32], const fe in)
{
  fe h;
  memcpy(h, in, sizeof(h));
  fe_carry(h);
  fe_carry(h);
  // Now h < 2^255; it is at least p exactly when h + 19 carries out of bit 255.
  uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i)
    q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;
  const uint64_t w[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38),
                         (h[2] >> 26) | (h[3] << 25), (h[3] >> 39) | (h[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j)
      s[8 * i + j] = uint8_t(w[i] >> (8 * j));
}

void fe_add_small(fe h, const fe f, uint64_t c)
{
  memcpy(h, f, sizeof(fe));
  h[0] += c;
  fe_carry(h);
}

// h = f - c for reduced f: adds 2p first so no limb goes negative.
void fe_sub_small(fe h, const fe f, uint64_t c)
{
  h[0] = f[0] + 0xfffffffffffdaULL - c;
  for (int i = 1; i < 5; ++i)
    h[i] = f[i] + 0xffffffffffffeULL;
  fe_carry(h);
}

void fe_mul(fe h, const fe f, const fe g)
{
  const uint64_t g1 = 19 * g[1], g2 = 19 * g[2], g3 = 19 * g[3], g4 = 19 * g[4];
  u128 r0 = u128(f[0]) * g[0] + u128(f[1]) * g4 + u128(f[2]) * g3 + u128(f[3]) * g2 +
            u128(f[4]) * g1;
  u128 r1 = u128(f[0]) * g[1] + u128(f[1]) * g[0] + u128(f[2]) * g4 + u128(f[3]) * g3 +
            u128(f[4]) * g2;
  u128 r2 = u128(f[0]) * g[2] + u128(f[1]) * g[1] + u128(f[2]) * g[0] + u128(f[3]) * g4 +
            u128(f[4]) * g3;
  u128 r3 = u128(f[0]) * g[3] + u128(f[1]) * g[2] + u128(f[2]) * g[1] + u128(f[3]) * g[0] +
            u128(f[4]) * g4;
  u128 r4 = u128(f[0]) * g[4] + u128(f[1]) * g[3] + u128(f[2]) * g[2] + u128(f[3]) * g[1] +
            u128(f[4]) * g[0];
  r1 += uint64_t(r0 >> 51);
  r2 += uint64_t(r1 >> 51);
  r3 += uint64_t(r2 >> 51);
  r4 += uint64_t(r3 >> 51);
  uint64_t c = uint64_t(r4 >> 51);
  h[0] = (uint64_t(r0) & kMask51) + 19 * c;
  h[1] = uint64_t(r1) & kMask51;
  h[2] = uint64_t(r2) & kMask51;
  h[3] = uint64_t(r3) & kMask51;
  h[4] = uint64_t(r4) & kMask51;
  h[1] += h[0] >> 51;
  h[0] &= kMask51;
}

// h = f^(2^n).
void fe_sqn(fe h, const fe f, int n)
{
  memcpy(h, f, sizeof(fe));
  for (int i = 0; i < n; ++i)
    fe_mul(h, h, h);
}

// z^(p - 2), so 0 maps to 0.
void fe_invert(fe out, const fe z)
{
  fe z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t;
  fe_mul(z2, z, z);
  fe_sqn(t, z2, 2);
  fe_mul(z9, t, z);
  fe_mul(z11, z9, z2);
  fe_mul(t, z11, z11);
  fe_mul(z2_5_0, t, z9);
  fe_sqn(t, z2_5_0, 5);
  fe_mul(z2_10_0, t, z2_5_0);
  fe_sqn(t, z2_10_0, 10);
  fe_mul(z2_20_0, t, z2_10_0);
  fe_sqn(t, z2_20_0, 20);
  fe_mul(t, t, z2_20_0);
  fe_sqn(t, t, 10);
  fe_mul(z2_50_0, t, z2_10_0);
  fe_sqn(t, z2_50_0, 50);
  fe_mul(z2_100_0, t, z2_50_0);
  fe_sqn(t, z2_100_0, 100);
  fe_mul(t, t, z2_100_0);
  fe_sqn(t, t, 50);
  fe_mul(t, t, z2_50_0);
  fe_sqn(t, t, 5);
  fe_mul(out, t, z11);
}

// y = (u - 1) / (u + 1), the inverse of 0 taken as 0, like the BIGNUM form.
void y_from_u(uint8_t out[32], const uint8_t u_in[32])
{
  fe u, num, den, inv, y;
  fe_from_bytes(u, u_in);
  fe_carry(u);
  fe_sub_small(num, u, 1);
  fe_add_small(den, u, 1);
  fe_invert(inv, den);
  fe_mul(y, num, inv);
  fe_to_bytes(out, y);
}

int pubkey_from_u(uint8_t out[32], const uint8_t inp[32], int signbit, bool fermat)
{
  if (edwards_bn_y_from_montgomery_u(out, inp, fermat) < 0)
    return -1;
  if (signbit)
    out[31] |= 0x80;
  return 0;
}

}  // namespace

int ed25519_donna_pubkey_from_curve25519_pubkey(uint8_t out[32], const uint8_t inp[32],
                                                int signbit)
{
  y_from_u(out, inp);
  if (signbit)
    out[31] |= 0x80;
  return 0;
}

int ed25519_ref10_pubkey_from_curve25519_pubkey(uint8_t out[32], const uint8_t inp[32],
                                                int signbit)
{
  return pubkey_from_u(out, inp, signbit, true);
}
