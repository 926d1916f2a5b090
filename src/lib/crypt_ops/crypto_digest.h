#pragma once
// Digests, MACs and the SHAKE-256 XOF. SHA-1, SHA-256 and SHA-512 come from
// the crypto library; SHA3-256, SHA3-512 and SHAKE-256 from our Keccak kit.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

struct smartlist_t;

#define DIGEST_LEN 20
#define DIGEST256_LEN 32
#define DIGEST512_LEN 64

// A fixed int representation: a corrupted object or a bad argument may hold
// any int, and checking such a value must itself be well defined.
typedef enum : int {
  DIGEST_SHA1 = 0,
  DIGEST_SHA256 = 1,
  DIGEST_SHA512 = 2,
  DIGEST_SHA3_256 = 3,
  DIGEST_SHA3_512 = 4,
} digest_algorithm_t;
#define N_DIGEST_ALGORITHMS (DIGEST_SHA3_512 + 1)
#define N_COMMON_DIGEST_ALGORITHMS (DIGEST_SHA256 + 1)

// A SHA-1 and a SHA-256 digest of the same bytes; slot DIGEST_SHA1 holds the
// 20-byte digest followed by 12 zero bytes.
struct common_digests_t {
  char d[N_COMMON_DIGEST_ALGORITHMS][DIGEST256_LEN];
};

struct crypto_digest_t;
struct crypto_xof_t;

// A byte copy of a running digest of any algorithm.
struct crypto_digest_checkpoint_t {
  uint8_t mem[520];
};

// One-shot digests: 0 on success, -1 when the library reports failure.
[[nodiscard]] int crypto_digest(char *digest, const char *m, size_t len);
[[nodiscard]] int crypto_digest256(char *digest, const char *m, size_t len,
                                   digest_algorithm_t algorithm);
[[nodiscard]] int crypto_digest512(char *digest, const char *m, size_t len,
                                   digest_algorithm_t algorithm);
[[nodiscard]] int crypto_common_digests(common_digests_t *ds_out, const char *m, size_t len);

// "sha1", "sha256", "sha512", "sha3-256", "sha3-512".
const char *crypto_digest_algorithm_get_name(digest_algorithm_t alg);
// The algorithm of exactly that name, or -1.
int crypto_digest_algorithm_parse_name(const char *name);
size_t crypto_digest_algorithm_get_length(digest_algorithm_t alg);

// Running digests; the caller owns each new object.
[[nodiscard]] crypto_digest_t *crypto_digest_new(void);
[[nodiscard]] crypto_digest_t *crypto_digest256_new(digest_algorithm_t algorithm);
[[nodiscard]] crypto_digest_t *crypto_digest512_new(digest_algorithm_t algorithm);
// Wipes and frees; accepts null.
void crypto_digest_free_(crypto_digest_t *digest);
#define crypto_digest_free(d) FREE_AND_NULL(crypto_digest_free_, (d))
void crypto_digest_add_bytes(crypto_digest_t *digest, const char *data, size_t len);
// The first out_len bytes of the digest of all bytes so far; keeps running.
void crypto_digest_get_digest(crypto_digest_t *digest, char *out, size_t out_len);
[[nodiscard]] crypto_digest_t *crypto_digest_dup(const crypto_digest_t *digest);
void crypto_digest_checkpoint(crypto_digest_checkpoint_t *checkpoint,
                              const crypto_digest_t *digest);
// Puts back a state saved from an object of the same algorithm.
void crypto_digest_restore(crypto_digest_t *digest,
                           const crypto_digest_checkpoint_t *checkpoint);
void crypto_digest_assign(crypto_digest_t *into, const crypto_digest_t *from);

// One digest over prepend, the strings of lst in order and append (no NULs,
// no separators), truncated to len_out bytes. prepend and append may be null.
void crypto_digest_smartlist_prefix(char *digest_out, size_t len_out, const char *prepend,
                                    const smartlist_t *lst, const char *append,
                                    digest_algorithm_t alg);
void crypto_digest_smartlist(char *digest_out, size_t len_out, const smartlist_t *lst,
                             const char *append, digest_algorithm_t alg);

// HMAC-SHA256 (RFC 2104) into 32 bytes.
void crypto_hmac_sha256(char *hmac_out, const char *key, size_t key_len, const char *msg,
                        size_t msg_len);
// SHA3-256 of (key_len as 8-byte big-endian, key, msg); the first len_out
// (at most 32) bytes.
void crypto_mac_sha3_256(uint8_t *mac_out, size_t len_out, const uint8_t *key, size_t key_len,
                         const uint8_t *msg, size_t msg_len);

// SHAKE-256. Absorbing after the first squeeze is a fatal error.
[[nodiscard]] crypto_xof_t *crypto_xof_new(void);
void crypto_xof_add_bytes(crypto_xof_t *xof, const uint8_t *data, size_t len);
void crypto_xof_squeeze_bytes(crypto_xof_t *xof, uint8_t *out, size_t len);
// Wipes and frees; accepts null.
void crypto_xof_free_(crypto_xof_t *xof);
#define crypto_xof_free(x) FREE_AND_NULL(crypto_xof_free_, (x))
