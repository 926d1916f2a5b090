#pragma once
// The relay's own keys, as the circuit handshakes need them: its identity
// digest, private copies of its TAP onion keys, and its ntor onion keys in a
// constant-time map. The worker key bundles are built from these.

#include <cstdint>

#include "lib/malloc/malloc.h"

struct crypto_pk_t;
struct di_digest256_map_t;

// The 20-byte SHA-1 digest of our RSA identity key, held for the life of
// the process; all zero before a key is set. Never fails.
const uint8_t *router_get_my_id_digest(void);
// Under the key lock, independent full copies of the current and the
// previous TAP onion key, null for one that does not exist. The caller owns
// them. Both outputs are required.
void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out);
// A new map from the public key of the current and of the previous ntor
// onion key to a new copy of its key pair; a pair whose public key is all
// zero is left out, and with neither the result is null. The caller owns the
// map and the pairs. Main thread only.
[[nodiscard]] di_digest256_map_t *construct_ntor_key_map(void);
// Wipes and frees each pair, then the map; accepts null.
void ntor_key_map_free_(di_digest256_map_t *map);
#define ntor_key_map_free(map) FREE_AND_NULL(ntor_key_map_free_, (map))

// 1 when `s` is 1 to 19 characters, each a letter or digit.
int is_legal_nickname(const char *s);
