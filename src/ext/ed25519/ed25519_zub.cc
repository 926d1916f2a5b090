#include "ext/ed25519/ed25519_zub.h"

#include <sodium.h>

#include <initializer_list>

#include "ext/ed25519/ed25519_internal.h"
#include "ext/ed25519/edwards_bn.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"

const uint8_t ed25519_group_order[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint8_t ed25519_identity[32] = {1};

namespace {

// SHA-512 over the concatenation of up to three byte ranges, through one
// running digest. An empty range may be null (an empty message often is).
void sha512_of(uint8_t out[64], const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
               const uint8_t *c = nullptr, size_t clen = 0)
{
  crypto_digest_t *d = crypto_digest512_new(DIGEST_SHA512);
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(a), alen);
  if (blen)
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(b), blen);
  if (clen)
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(c), clen);
  crypto_digest_get_digest(d, reinterpret_cast<char *>(out), 64);
  crypto_digest_free(d);
}

// a x B for a scalar already below l. libsodium refuses the zero scalar,
// whose product is the identity.
int base_mult(uint8_t out[32], const uint8_t scalar[32])
{
  if (sodium_is_zero(scalar, 32)) {
    memcpy(out, ed25519_identity, 32);
    return 0;
  }
  return crypto_scalarmult_ed25519_base_noclamp(out, scalar) == 0 ? 0 : -1;
}

}  // namespace

int ed25519_donna_seckey(uint8_t sk[64])
{
  uint8_t seed[32];
  crypto_strongest_rand(seed, sizeof(seed));
  int r = ed25519_donna_seckey_expand(sk, seed);
  memwipe(seed, 0, sizeof(seed));
  return r;
}

int ed25519_donna_seckey_expand(uint8_t sk[64], const uint8_t skseed[32])
{
  if (crypto_digest512(reinterpret_cast<char *>(sk), reinterpret_cast<const char *>(skseed), 32,
                       DIGEST_SHA512) < 0)
    return -1;
  sk[0] &= 248;
  sk[31] &= 127;
  sk[31] |= 64;
  return 0;
}

int ed25519_donna_pubkey(uint8_t pk[32], const uint8_t sk[64])
{
  uint8_t wide[64], a[32];
  ed25519_scalar_widen(wide, sk);
  crypto_core_ed25519_scalar_reduce(a, wide);
  int r = base_mult(pk, a);
  memwipe(wide, 0, sizeof(wide));
  memwipe(a, 0, sizeof(a));
  return r;
}

int ed25519_ref10_pubkey(uint8_t pk[32], const uint8_t sk[64])
{
  // The multiplication takes the unreduced scalar directly when it can: it
  // reads 255 bits and refuses a multiple of l.
  if (!(sk[31] & 0x80) && crypto_scalarmult_ed25519_base_noclamp(pk, sk) == 0)
    return 0;
  return ed25519_donna_pubkey(pk, sk);
}

int ed25519_donna_keygen(uint8_t pk[32], uint8_t sk[64])
{
  int r = ed25519_donna_seckey(sk);
  if (r < 0)
    return r;
  return ed25519_donna_pubkey(pk, sk);
}

int ed25519_ref10_keygen(uint8_t pk[32], uint8_t sk[64])
{
  int r = ed25519_ref10_seckey(sk);
  if (r < 0)
    return r;
  return ed25519_ref10_pubkey(pk, sk);
}

int ed25519_donna_open(const uint8_t signature[64], const uint8_t *m, size_t mlen,
                       const uint8_t pk[32])
{
  return crypto_sign_ed25519_verify_detached(signature, m, mlen, pk) == 0 ? 0 : -1;
}

int ed25519_donna_sign(uint8_t sig[64], const uint8_t *m, size_t mlen, const uint8_t sk[64],
                       const uint8_t pk[32])
{
  uint8_t hash[64], r[32], k[32], a[32], ka[32];
  // r = SHA-512(prefix, m) mod l; R = r x B.
  sha512_of(hash, sk + 32, 32, m, mlen);
  crypto_core_ed25519_scalar_reduce(r, hash);
  int res = base_mult(sig, r);
  if (res == 0) {
    // k = SHA-512(R, A, m) mod l; S = k a + r mod l.
    sha512_of(hash, sig, 32, pk, 32, m, mlen);
    crypto_core_ed25519_scalar_reduce(k, hash);
    ed25519_scalar_widen(hash, sk);
    crypto_core_ed25519_scalar_reduce(a, hash);
    crypto_core_ed25519_scalar_mul(ka, k, a);
    crypto_core_ed25519_scalar_add(sig + 32, ka, r);
  }
  memwipe(hash, 0, sizeof(hash));
  memwipe(r, 0, sizeof(r));
  memwipe(a, 0, sizeof(a));
  memwipe(ka, 0, sizeof(ka));
  memwipe(k, 0, sizeof(k));
  return res;
}

int ed25519_sign_open_batch_donna(const uint8_t **m, const size_t *mlen, const uint8_t **pk,
                                  const uint8_t **RS, size_t num, int *valid)
{
  int all_ok = 1;
  for (size_t i = 0; i < num; ++i) {
    valid[i] = ed25519_donna_open(RS[i], m[i], mlen[i], pk[i]) == 0;
    all_ok &= valid[i];
  }
  return all_ok ? 0 : -1;
}

int ed25519_donna_selftest(void)
{
  static const uint8_t base[32] = {
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  static const uint8_t twice_base[32] = {
      0xc9, 0xa3, 0xf8, 0x6a, 0xae, 0x46, 0x5f, 0x0e, 0x56, 0x51, 0x38, 0x64, 0x51, 0x0f, 0x39, 0x97,
      0x56, 0x1f, 0xa2, 0xc9, 0xe8, 0x5e, 0xa2, 0x1d, 0xc2, 0x29, 0x23, 0x09, 0xf3, 0xcd, 0x60, 0x22};
  static const uint8_t one[32] = {1}, two[32] = {2};
  static const uint8_t nine[32] = {9};
  uint8_t wide[64], s[32], lm1[32], pt[32];

  // Scalars: l reduces to 0, and (l - 1)^2 = 1 mod l.
  ed25519_scalar_widen(wide, ed25519_group_order);
  crypto_core_ed25519_scalar_reduce(s, wide);
  if (!sodium_is_zero(s, 32))
    return -1;
  memcpy(lm1, ed25519_group_order, 32);
  lm1[0] -= 1;
  crypto_core_ed25519_scalar_mul(s, lm1, lm1);
  if (memcmp(s, one, 32) != 0)
    return -1;
  // Group: 1 x B and 2 x B, by libsodium and by our own arithmetic.
  if (base_mult(pt, one) < 0 || memcmp(pt, base, 32) != 0)
    return -1;
  if (base_mult(pt, two) < 0 || memcmp(pt, twice_base, 32) != 0)
    return -1;
  if (edwards_bn_scalarmult(pt, two, base) < 0 || memcmp(pt, twice_base, 32) != 0)
    return -1;
  // Field: the base point's y is (9 - 1) / (9 + 1), either inverse.
  for (bool fermat : {false, true}) {
    if (edwards_bn_y_from_montgomery_u(pt, nine, fermat) < 0 || memcmp(pt, base, 32) != 0)
      return -1;
  }
  return 0;
}
