// Arbitrary 32-byte public keys from outside (onion addresses, descriptors)
// through the group-order check and public-key blinding of both back-end
// families, which must agree with each other and with libsodium's own idea
// of a valid point. The next 32 bytes, when present, are the blinding param.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ext/ed25519/ed25519_zub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    abort();
  if (size < 32)
    return 0;
  uint8_t point[32], param[32] = {1};
  memcpy(point, data, 32);
  if (size >= 64)
    memcpy(param, data + 32, 32);

  static const uint8_t identity[32] = {1};
  uint8_t a[32], b[32];
  const int ra = ed25519_donna_scalarmult_with_group_order(a, point);
  const int rb = ed25519_ref10_scalarmult_with_group_order(b, point);
  if (ra != rb || (ra == 0 && memcmp(a, b, 32) != 0))
    abort();
  const bool in_subgroup = ra == 0 && !memcmp(a, identity, 32) && memcmp(point, identity, 32);
  if (in_subgroup != (crypto_core_ed25519_is_valid_point(point) == 1))
    abort();

  const int ba = ed25519_donna_blind_public_key(a, point, param);
  const int bb = ed25519_ref10_blind_public_key(b, point, param);
  if (ba != bb || ba != ra || (ba == 0 && memcmp(a, b, 32) != 0))
    abort();
  return 0;
}
