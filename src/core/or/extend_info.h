#pragma once
// What a circuit needs to reach one hop.

#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct crypto_pk_t;

struct extend_info_t {
  // SHA-1 of the hop's RSA identity key.
  uint8_t identity_digest[DIGEST_LEN];
  // The hop's Ed25519 identity; all zero when not used.
  ed25519_public_key_t ed_identity;
  // The hop's TAP onion key, or null.
  crypto_pk_t *onion_key;
  // The hop's ntor onion key; all zero when it has none.
  curve25519_public_key_t curve25519_onion_key;
  // The hop's nickname, or empty; room for "$" and 40 hex digits.
  char nickname[42];
  // The hop's OR address and port.
  zub_addr_t addr;
  uint16_t port;
};

// Releases the record and its onion key; null is ignored.
void extend_info_free_(extend_info_t *info);
#define extend_info_free(i) FREE_AND_NULL(extend_info_free_, (i))

// 1 when the hop has an ntor onion key, else 0. ei must not be null.
// Inline, with the record, for the handshake layer below the circuits.
inline int extend_info_supports_ntor(const extend_info_t *ei)
{
  zub_require(ei);
  return !safe_mem_is_zero(ei->curve25519_onion_key.public_key, CURVE25519_PUBKEY_LEN);
}
