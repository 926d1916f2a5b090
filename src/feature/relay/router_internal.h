#pragma once
// Installing the relay's keys directly, until key loading and rotation set
// them; for tests.

#include <cstdint>

struct crypto_pk_t;
struct curve25519_keypair_t;
struct routerinfo_t;

// Copies the 20-byte identity digest.
void router_set_my_id_digest(const uint8_t *digest);
// Takes ownership of both keys (either may be null) and frees the old ones,
// under the key lock.
void router_set_onion_keys(crypto_pk_t *current, crypto_pk_t *last);
// Copies both pairs; null stands for a pair that does not exist.
void router_set_curve25519_onion_keys(const curve25519_keypair_t *current,
                                      const curve25519_keypair_t *last);
// Makes `ri` (kept, not owned; null for none) our own descriptor.
void router_set_my_routerinfo(const routerinfo_t *ri);
