#pragma once
// The relay's own keys, as the circuit handshakes need them: its identity
// digest, private copies of its TAP onion keys, and its ntor onion keys in a
// constant-time map. The worker key bundles are built from these.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

struct crypto_pk_t;
struct di_digest256_map_t;
struct routerinfo_t;

// The 20-byte SHA-1 digest of our RSA identity key, held for the life of
// the process; all zero before a key is set. Never fails.
const uint8_t *router_get_my_id_digest(void);
// 1 when a key is set and `digest` (20 bytes) is its digest.
int router_digest_is_me(const char *digest);
// 1 when the descriptor's identity is ours (see router_digest_is_me).
int router_is_me(const routerinfo_t *router);
// This relay's own current descriptor, or null (always, until the relay
// builds one). Not owned by the caller.
const routerinfo_t *router_get_my_routerinfo(void);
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
// "$" (optional), 40 hexadecimal digits, optionally "=" or "~" and a legal
// nickname.
int is_legal_hexdigest(const char *s);
// A legal nickname, or "$" and the hex-digest form above.
int is_legal_nickname_or_hexdigest(const char *s);

#define ROUTER_PURPOSE_GENERAL 0
#define ROUTER_PURPOSE_CONTROLLER 1
#define ROUTER_PURPOSE_BRIDGE 2
// What an unrecognised purpose is stored as.
#define ROUTER_PURPOSE_UNKNOWN 255

// "general", "controller" or "bridge"; anything else ROUTER_PURPOSE_UNKNOWN.
uint8_t router_purpose_from_string(const char *s);
// The name of a known purpose; any other value is fatal.
const char *router_purpose_to_string(uint8_t p);

// A new DER copy of the RSA key's public part.
void router_set_rsa_onion_pkey(const crypto_pk_t *pk, char **onion_pkey_out,
                               size_t *onion_pkey_len_out);
// A new key from stored DER bytes, or null.
[[nodiscard]] crypto_pk_t *router_get_rsa_onion_pkey(const char *pkey, size_t pkey_len);
