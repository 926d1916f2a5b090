#pragma once
// The Ed25519 back-end table, for crypto_ed25519 and its tests.

#include <cstddef>
#include <cstdint>

// Every slot returns 0 or positive for success, negative for failure.
struct ed25519_impl_t {
  int (*selftest)(void);
  int (*seckey)(uint8_t *sk);
  int (*seckey_expand)(uint8_t *sk, const uint8_t *skseed);
  int (*pubkey)(uint8_t *pk, const uint8_t *sk);
  int (*keygen)(uint8_t *pk, uint8_t *sk);
  int (*open)(const uint8_t *signature, const uint8_t *m, size_t mlen, const uint8_t *pk);
  int (*sign)(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk, const uint8_t *pk);
  int (*open_batch)(const uint8_t **m, const size_t *mlen, const uint8_t **pk,
                    const uint8_t **RS, size_t num, int *valid);
  int (*blind_secret_key)(uint8_t *out, const uint8_t *inp, const uint8_t *param);
  int (*blind_public_key)(uint8_t *out, const uint8_t *inp, const uint8_t *param);
  int (*pubkey_from_curve25519_pubkey)(uint8_t *out, const uint8_t *inp, int signbit);
  int (*ed25519_scalarmult_with_group_order)(uint8_t *out, const uint8_t *pubkey);
};

extern const ed25519_impl_t impl_donna;
extern const ed25519_impl_t impl_ref10;
// The table in use; null until chosen.
extern const ed25519_impl_t *ed25519_impl;

// The choice with `preferred` in place of the donna table and `fallback` in
// place of ref10.
void pick_ed25519_impl_among(const ed25519_impl_t *preferred, const ed25519_impl_t *fallback);
void pick_ed25519_impl(void);
