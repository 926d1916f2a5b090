// Key blinding and the multiplication by the group order.
#include <sodium.h>

#include "ext/ed25519/ed25519_internal.h"
#include "ext/ed25519/ed25519_zub.h"
#include "ext/ed25519/edwards_bn.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_util.h"

namespace {

constexpr char kBlindNonceLabel[] = "Derive temporary signing key hash input";

// The new nonce prefix: the first half of SHA-512(label, old prefix).
int blind_nonce_prefix(uint8_t out[32], const uint8_t inp[64])
{
  uint8_t buf[sizeof(kBlindNonceLabel) - 1 + 32];
  uint8_t hash[64];
  memcpy(buf, kBlindNonceLabel, sizeof(kBlindNonceLabel) - 1);
  memcpy(buf + sizeof(kBlindNonceLabel) - 1, inp + 32, 32);
  int r = crypto_digest512(reinterpret_cast<char *>(hash), reinterpret_cast<const char *>(buf),
                           sizeof(buf), DIGEST_SHA512);
  memcpy(out, hash, 32);
  memwipe(buf, 0, sizeof(buf));
  memwipe(hash, 0, sizeof(hash));
  return r < 0 ? -1 : 0;
}

}  // namespace

int ed25519_donna_blind_secret_key(uint8_t out[64], const uint8_t inp[64],
                                   const uint8_t param[32])
{
  uint8_t h[32], wide[64], a_red[32], h_red[32];
  memcpy(h, param, 32);
  ed25519_clamp(h);
  ed25519_scalar_widen(wide, inp);
  crypto_core_ed25519_scalar_reduce(a_red, wide);
  ed25519_scalar_widen(wide, h);
  crypto_core_ed25519_scalar_reduce(h_red, wide);
  crypto_core_ed25519_scalar_mul(out, a_red, h_red);
  int r = blind_nonce_prefix(out + 32, inp);
  memwipe(h, 0, sizeof(h));
  memwipe(wide, 0, sizeof(wide));
  memwipe(a_red, 0, sizeof(a_red));
  memwipe(h_red, 0, sizeof(h_red));
  return r;
}

int ed25519_ref10_blind_secret_key(uint8_t out[64], const uint8_t inp[64],
                                   const uint8_t param[32])
{
  // Multiply-add with a zero addend on the unreduced scalars.
  static const uint8_t zero[32] = {0};
  uint8_t h[32], prod[32];
  memcpy(h, param, 32);
  ed25519_clamp(h);
  crypto_core_ed25519_scalar_mul(prod, inp, h);
  crypto_core_ed25519_scalar_add(out, prod, zero);
  int r = blind_nonce_prefix(out + 32, inp);
  memwipe(h, 0, sizeof(h));
  memwipe(prod, 0, sizeof(prod));
  return r;
}

int ed25519_donna_blind_public_key(uint8_t out[32], const uint8_t inp[32],
                                   const uint8_t param[32])
{
  uint8_t h[32];
  memcpy(h, param, 32);
  ed25519_clamp(h);
  // libsodium takes only canonical points of the prime-order subgroup; our
  // own arithmetic serves the rest (public data, so variable time is fine).
  int r = crypto_scalarmult_ed25519_noclamp(out, h, inp) == 0 ? 0 : edwards_bn_scalarmult(out, h, inp);
  memwipe(h, 0, sizeof(h));
  return r;
}

int ed25519_ref10_blind_public_key(uint8_t out[32], const uint8_t inp[32],
                                   const uint8_t param[32])
{
  uint8_t h[32];
  memcpy(h, param, 32);
  ed25519_clamp(h);
  int r = edwards_bn_scalarmult(out, h, inp);
  memwipe(h, 0, sizeof(h));
  return r;
}

int ed25519_donna_scalarmult_with_group_order(uint8_t out[32], const uint8_t pubkey[32])
{
  // A valid point in libsodium's sense lies in the prime-order subgroup, so
  // l times it is the identity; anything else is computed in full.
  if (crypto_core_ed25519_is_valid_point(pubkey)) {
    memcpy(out, ed25519_identity, 32);
    return 0;
  }
  return edwards_bn_scalarmult(out, ed25519_group_order, pubkey);
}

int ed25519_ref10_scalarmult_with_group_order(uint8_t out[32], const uint8_t pubkey[32])
{
  return edwards_bn_scalarmult(out, ed25519_group_order, pubkey);
}
