#pragma once
// Ed25519 (RFC 8032) keys and signatures: generation, signing and checking
// (single, with a text prefix, in batches), conversion from curve25519 keys,
// key blinding and public-key validation. Every computation goes through the
// back-end table chosen by self-test at start-up.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

struct curve25519_keypair_t;
struct curve25519_public_key_t;

#define ED25519_PUBKEY_LEN 32
#define ED25519_SECKEY_LEN 64
#define ED25519_SECKEY_SEED_LEN 32
#define ED25519_SIG_LEN 64

// The RFC 8032 point encoding.
struct ed25519_public_key_t {
  uint8_t pubkey[ED25519_PUBKEY_LEN];
};

// The expanded secret key: bytes 0-31 the clamped scalar a (little-endian),
// bytes 32-63 the nonce prefix. Wiped when released.
struct ed25519_secret_key_t {
  uint8_t seckey[ED25519_SECKEY_LEN];
};

struct ed25519_keypair_t {
  ed25519_public_key_t pubkey;
  ed25519_secret_key_t seckey;
};

// R, then S.
struct ed25519_signature_t {
  uint8_t sig[ED25519_SIG_LEN];
};

// One item of a batch check; the pointers are borrowed.
struct ed25519_checkable_t {
  const ed25519_public_key_t *pubkey;
  ed25519_signature_t signature;
  const uint8_t *msg;
  size_t len;
};

// Chooses the back end by self-test; crypto start-up calls it once.
void ed25519_init(void);
// Non-zero selects the donna table, zero the ref10 table.
// 1 when the chosen implementation gives the known answers of RFC 8032
// (a public key from a seed, a signature, its check); else 0.
int ed25519_self_test(void);
void ed25519_set_impl_params(int use_donna);

// Each returns 0 on success, -1 on failure.
[[nodiscard]] int ed25519_secret_key_generate(ed25519_secret_key_t *seckey_out,
                                              int extra_strong);
[[nodiscard]] int ed25519_secret_key_from_seed(ed25519_secret_key_t *seckey_out,
                                               const uint8_t *seed);
[[nodiscard]] int ed25519_public_key_generate(ed25519_public_key_t *pubkey_out,
                                              const ed25519_secret_key_t *seckey);
[[nodiscard]] int ed25519_keypair_generate(ed25519_keypair_t *keypair_out, int extra_strong);

// 1 when all 32 bytes are zero.
int ed25519_public_key_is_zero(const ed25519_public_key_t *pubkey);

[[nodiscard]] int ed25519_sign(ed25519_signature_t *signature_out, const uint8_t *msg, size_t len,
                               const ed25519_keypair_t *keypair);
// Signs prefix_str (without its NUL) followed by msg.
[[nodiscard]] int ed25519_sign_prefixed(ed25519_signature_t *signature_out, const uint8_t *msg,
                                        size_t msg_len, const char *prefix_str,
                                        const ed25519_keypair_t *keypair);
// 0 when valid, -1 when not.
[[nodiscard]] int ed25519_checksig(const ed25519_signature_t *signature, const uint8_t *msg,
                                   size_t len, const ed25519_public_key_t *pubkey);
[[nodiscard]] int ed25519_checksig_prefixed(const ed25519_signature_t *signature,
                                            const uint8_t *msg, size_t msg_len,
                                            const char *prefix_str,
                                            const ed25519_public_key_t *pubkey);
// 0 when every item is valid, else minus the number of invalid items. With
// okay_out (n_checkable ints) each item's flag is set to 1 or 0.
[[nodiscard]] int ed25519_checksig_batch(int *okay_out, const ed25519_checkable_t *checkable,
                                         int n_checkable);

// The Ed25519 key pair whose scalar is the curve25519 secret key;
// *signbit_out receives the sign of x of its public key. Returns 0.
int ed25519_keypair_from_curve25519_keypair(ed25519_keypair_t *out, int *signbit_out,
                                            const curve25519_keypair_t *inp);
// The Ed25519 public key of a curve25519 public key with the given sign.
[[nodiscard]] int ed25519_public_key_from_curve25519_public_key(
    ed25519_public_key_t *pubkey, const curve25519_public_key_t *pubkey_in, int signbit);

// Onion-service key blinding with the 32-byte param.
[[nodiscard]] int ed25519_keypair_blind(ed25519_keypair_t *out, const ed25519_keypair_t *inp,
                                        const uint8_t *param);
[[nodiscard]] int ed25519_public_blind(ed25519_public_key_t *out, const ed25519_public_key_t *inp,
                                       const uint8_t *param);

// 0 when pubkey is a point of the prime-order subgroup other than the
// identity; -1, with a warning, otherwise.
[[nodiscard]] int ed25519_validate_pubkey(const ed25519_public_key_t *pubkey);

// 1 when equal (constant time); both non-null.
int ed25519_pubkey_eq(const ed25519_public_key_t *key1, const ed25519_public_key_t *key2);
void ed25519_pubkey_copy(ed25519_public_key_t *dest, const ed25519_public_key_t *src);

// Key files: tagged files of type "ed25519v1-secret" (the 64-byte expanded
// key) and "ed25519v1-public" (32 bytes). Writers return 0 or -1. Readers
// return 0 with *tag_out a new string, or -1 with *tag_out null (errno EINVAL
// for a body of the wrong size, and the output wiped).
[[nodiscard]] int ed25519_seckey_write_to_file(const ed25519_secret_key_t *seckey,
                                               const char *filename, const char *tag);
[[nodiscard]] int ed25519_seckey_read_from_file(ed25519_secret_key_t *seckey_out, char **tag_out,
                                                const char *filename);
[[nodiscard]] int ed25519_pubkey_write_to_file(const ed25519_public_key_t *pubkey,
                                               const char *filename, const char *tag);
[[nodiscard]] int ed25519_pubkey_read_from_file(ed25519_public_key_t *pubkey_out, char **tag_out,
                                                const char *filename);

// Wipes and frees; accepts null.
void ed25519_keypair_free_(ed25519_keypair_t *kp);
#define ed25519_keypair_free(kp) FREE_AND_NULL(ed25519_keypair_free_, (kp))
