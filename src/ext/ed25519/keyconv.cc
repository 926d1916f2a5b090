// The Ed25519 public key of a curve25519 public key: the birational map from
// the Montgomery u-coordinate to the Edwards y-coordinate.
#include "ext/ed25519/ed25519_zub.h"
#include "ext/ed25519/edwards_bn.h"

namespace {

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
  return pubkey_from_u(out, inp, signbit, false);
}

int ed25519_ref10_pubkey_from_curve25519_pubkey(uint8_t out[32], const uint8_t inp[32],
                                                int signbit)
{
  return pubkey_from_u(out, inp, signbit, true);
}
