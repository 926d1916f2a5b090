#pragma once
// Loading and creating the relay's long-term keys, as the key commands of
// the command line use them.

#include <cstdint>
#include <ctime>

struct or_options_t;

// Loads or creates the relay's RSA identity and onion keys; a client makes
// its identity key (once) and TLS context. 0 or -1.
int init_keys(void);
// 1 once a client identity key exists.
int client_identity_key_is_set(void);
// Frees the keys held here.
void routerkeys_free_all(void);
// Loads, or creates as the options and the key-generation switches ask, the
// Ed25519 master identity key, the signing key and its certificate. 0, or
// negative after logging why.
int load_ed_keys(const or_options_t *options, time_t now);
// Reports when the signing-key certificate expires, for the "sign" argument
// of the command: 0, -1 for another argument, 1 when the keys failed to load.
int log_cert_expiration(void);

struct crypto_pk_t;
struct ed25519_public_key_t;
// Whether `crosscert`, the onion key's PKCS#1 signature, carries exactly the
// 20-byte RSA identity digest followed by the Ed25519 master key. 0 or -1.
int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest);
