#pragma once
// X25519 (RFC 7748) keys: generation, public keys, the shared secret, and the
// choice between two implementations of the base-point multiplication
// (libsodium's and OpenSSL's) made once at start-up.

#include <cstddef>
#include <cstdint>

#define CURVE25519_PUBKEY_LEN 32
#define CURVE25519_SECKEY_LEN 32
#define CURVE25519_OUTPUT_LEN 32
// Padded base64 of a public key, without the NUL.
#define CURVE25519_BASE64_PADDED_LEN 44

// The little-endian u-coordinate.
struct curve25519_public_key_t {
  uint8_t public_key[CURVE25519_PUBKEY_LEN];
};

// A clamped scalar; its owner wipes it.
struct curve25519_secret_key_t {
  uint8_t secret_key[CURVE25519_SECKEY_LEN];
};

struct curve25519_keypair_t {
  curve25519_public_key_t pubkey;
  curve25519_secret_key_t seckey;
};

// Picks the base-point implementation by self-test; crypto start-up calls
// it once, before any key is made.
void curve25519_init(void);
// 1 when X25519, as the chosen implementations do it, gives the known
// answers of RFC 7748 (a public key and a shared secret); else 0.
int curve25519_self_test(void);
// Forces the choice: 1 libsodium's fixed-base routine, 0 OpenSSL's X25519.
void curve25519_set_impl_params(int use_ed);

// 32 random bytes, from the strongest generator when extra_strong. Returns 0.
int curve25519_rand_seckey_bytes(uint8_t *out, int extra_strong);
// Random bytes, clamped. Returns 0.
int curve25519_secret_key_generate(curve25519_secret_key_t *key_out, int extra_strong);
// Returns 0, or -1 (and an all-zero key) when the crypto library failed.
int curve25519_public_key_generate(curve25519_public_key_t *key_out,
                                   const curve25519_secret_key_t *seckey);
// Returns 0, or -1 when the key pair could not be made.
[[nodiscard]] int curve25519_keypair_generate(curve25519_keypair_t *keypair_out,
                                              int extra_strong);
// The X25519 shared secret of our secret and the peer's public key. An
// all-zero result is given as 32 zero bytes: callers test for it.
void curve25519_handshake(uint8_t *output, const curve25519_secret_key_t *skey,
                          const curve25519_public_key_t *pkey);
// 1 unless all 32 bytes are zero (constant time).
int curve25519_public_key_is_ok(const curve25519_public_key_t *key);

// The key-pair file: a tagged file of type "c25519v1" holding the secret key,
// then the public key. Returns 0 or -1.
[[nodiscard]] int curve25519_keypair_write_to_file(const curve25519_keypair_t *keypair,
                                                   const char *fname, const char *tag);
// Returns 0 with *tag_out a new string; or -1 with the key pair zeroed and
// *tag_out null, also when the stored public half does not belong to the
// secret half.
[[nodiscard]] int curve25519_keypair_read_from_file(curve25519_keypair_t *keypair_out,
                                                    char **tag_out, const char *fname);
