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
struct node_t;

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

// A new record. The identity digest (20 bytes) is copied, the Ed25519
// identity only when given and not all zero, at most 41 characters of the
// nickname (null: empty), the curve25519 key (null: none) and the address;
// the record takes its own reference to the RSA onion key (null: none).
[[nodiscard]] extend_info_t *extend_info_new(const char *nickname, const char *rsa_id_digest,
                                             const ed25519_public_key_t *ed_id,
                                             crypto_pk_t *onion_key,
                                             const curve25519_public_key_t *ntor_key,
                                             const zub_addr_t *addr, uint16_t port);
// The record for a node of the node list, or null when the node lacks its
// preferred descriptor, an ntor key or a valid address. With
// `for_direct_connect` the address is the one the reachable-address rules
// choose (perhaps IPv6); otherwise the primary OR address.
[[nodiscard]] extend_info_t *extend_info_from_node(const node_t *node, int for_direct_connect);
// A full copy with its own reference to the RSA key; null is fatal.
[[nodiscard]] extend_info_t *extend_info_dup(const extend_info_t *info);
// 1, except for an internal or multicast address unless
// ExtendAllowPrivateAddresses is set.
int extend_info_addr_is_allowed(const zub_addr_t *addr);
// 1 when the hop has a TAP onion key.
int extend_info_supports_tap(const extend_info_t *ei);
// 1 when the hop has the onion key circuits prefer (ntor).
int extend_info_has_preferred_onion_key(const extend_info_t *ei);

// "$" hex identity, "~" nickname and " at " address, for log lines;
// a static buffer overwritten by the next call. Null gives "<null>".
const char *extend_info_describe(const extend_info_t *ei);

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
