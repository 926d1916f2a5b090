#pragma once
// Fixed keys of the onion-service fuzz targets and their seed writer, so
// that seeds built with them pass the MACs and signatures and reach the
// code behind: an introduction point's authentication and encryption keys,
// its subcredential, a client's ephemeral key and a rendezvous point's
// onion key. The relay-side circuits have all-zero nonces.

#include <cstdlib>
#include <cstring>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct hs_fuzz_keys_t {
  ed25519_keypair_t auth_kp;
  curve25519_keypair_t enc_kp, client_kp, onion_kp;
  uint8_t subcredential[32];
};

inline void hs_fuzz_curve25519(curve25519_keypair_t *kp, uint8_t fill)
{
  memset(kp->seckey.secret_key, fill, sizeof(kp->seckey.secret_key));
  kp->seckey.secret_key[0] &= 248;
  kp->seckey.secret_key[31] = (kp->seckey.secret_key[31] & 127) | 64;
  if (curve25519_public_key_generate(&kp->pubkey, &kp->seckey) < 0)
    abort();
}

inline const hs_fuzz_keys_t &hs_fuzz_keys()
{
  static const hs_fuzz_keys_t keys = [] {
    curve25519_init();
    ed25519_init();
    hs_fuzz_keys_t k;
    uint8_t seed[32];
    memset(seed, 0x11, sizeof(seed));
    if (ed25519_secret_key_from_seed(&k.auth_kp.seckey, seed) < 0 ||
        ed25519_public_key_generate(&k.auth_kp.pubkey, &k.auth_kp.seckey) < 0)
      abort();
    hs_fuzz_curve25519(&k.enc_kp, 0x22);
    hs_fuzz_curve25519(&k.client_kp, 0x33);
    hs_fuzz_curve25519(&k.onion_kp, 0x44);
    memset(k.subcredential, 0x55, sizeof(k.subcredential));
    return k;
  }();
  return keys;
}
