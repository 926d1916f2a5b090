#pragma once
// RSA keys: a reference-counted handle around the crypto library's key, key
// generation, the PKCS#1 DER, PEM and base64 forms, SHA-1 fingerprints, OAEP
// encryption, raw PKCS#1 v1.5 signatures and the old hybrid RSA+AES format.
//
// Contract breaches (null handles or buffers, a handle without a key where one
// is needed, an output shorter than the key, a padding other than OAEP) are
// fatal; library failures are logged with the step named and give -1 or null.

#include <sys/types.h>

#include <cstddef>

#include "lib/malloc/malloc.h"

struct common_digests_t;
struct evp_pkey_st;
struct rsa_st;

struct crypto_pk_t;

#define PK_PADDING_OAEP 60002
// One OAEP block carries at most keysize - 42 bytes.
#define PK_OAEP_PADDING_OVERHEAD 42
// Every generated key uses this exponent; it is the only one accepted.
#define PK_PUBLIC_EXPONENT 65537
// A private key file larger than this is refused unread.
#define PK_MAX_PRIVATE_KEY_FILE_LEN 16777216

// The bytes of a SHA-1 key digest as hex with a blank after every fourth
// digit, and its NUL.
#define FINGERPRINT_LEN 49
#define HEX_DIGEST_LEN 40

#define RSA_PUBLIC_TAG "RSA PUBLIC KEY"
#define RSA_PRIVATE_TAG "RSA PRIVATE KEY"

// Handle and key management. A new handle holds no key yet.
[[nodiscard]] crypto_pk_t *crypto_pk_new(void);
// Takes ownership of `rsa` (non-null).
[[nodiscard]] crypto_pk_t *crypto_new_pk_from_openssl_rsa_(struct rsa_st *rsa);
// Takes ownership of `pkey` (non-null); null when it is not an RSA key, in
// which case `pkey` is freed.
[[nodiscard]] crypto_pk_t *crypto_new_pk_from_openssl_evp_pkey_(struct evp_pkey_st *pkey);
// Drops one reference; the last one frees the key. Accepts null.
void crypto_pk_free_(crypto_pk_t *env);
#define crypto_pk_free(pk) FREE_AND_NULL(crypto_pk_free_, (pk))
// Adds a reference and returns the same handle.
crypto_pk_t *crypto_pk_dup_key(crypto_pk_t *env);
// A new, independent handle with a copy of the key (private part included
// when present), or null.
[[nodiscard]] crypto_pk_t *crypto_pk_copy_full(crypto_pk_t *env);
// Replaces any key with a new one of `bits`, exponent 65537. 0 or -1.
[[nodiscard]] int crypto_pk_generate_key_with_bits(crypto_pk_t *env, int bits);
#define crypto_pk_generate_key(env) crypto_pk_generate_key_with_bits((env), 1024)
// 1 when the handle holds a private key; null gives 0.
int crypto_pk_key_is_private(const crypto_pk_t *env);
// 1 when the library's consistency check of the private key passes, else 0.
int crypto_pk_is_valid_private_key(const crypto_pk_t *env);
// 1 when the public exponent is exactly 65537.
int crypto_pk_public_exponent_ok(const crypto_pk_t *env);
// Modulus length in bytes and in bits.
size_t crypto_pk_keysize(const crypto_pk_t *env);
int crypto_pk_num_bits(const crypto_pk_t *env);
// Orders by modulus, then exponent; null and empty handles sort first.
int crypto_pk_cmp_keys(const crypto_pk_t *a, const crypto_pk_t *b);
int crypto_pk_eq_keys(const crypto_pk_t *a, const crypto_pk_t *b);
// A new private copy of the key as the library's RSA object; caller frees.
[[nodiscard]] struct rsa_st *crypto_pk_get_openssl_rsa_(crypto_pk_t *env);
// A new library key holding a private (private != 0) or public copy, or
// null (also when a private copy is asked of a public key); caller frees.
[[nodiscard]] struct evp_pkey_st *crypto_pk_get_openssl_evp_pkey_(crypto_pk_t *env, int private_);

// PKCS#1 DER. The encoders return the length written, or -1 when it does not
// fit dest_len or cannot be encoded.
int crypto_pk_asn1_encode(const crypto_pk_t *pk, char *dest, size_t dest_len);
int crypto_pk_asn1_encode_private(const crypto_pk_t *pk, char *dest, size_t dest_len);
// A new handle, or null. A private key must pass the consistency check.
[[nodiscard]] crypto_pk_t *crypto_pk_asn1_decode(const char *str, size_t len);
[[nodiscard]] crypto_pk_t *crypto_pk_asn1_decode_private(const char *str, size_t len);

// PEM texts. *dest becomes a new NUL-terminated string the caller frees;
// *len counts that terminating NUL. 0 or -1.
[[nodiscard]] int crypto_pk_write_public_key_to_string(crypto_pk_t *env, char **dest,
                                                       size_t *len);
[[nodiscard]] int crypto_pk_write_private_key_to_string(crypto_pk_t *env, char **dest,
                                                        size_t *len);
// Replace the handle's key (the handle must have one holder); on failure
// the key stays as it was. 0 or -1.
[[nodiscard]] int crypto_pk_read_public_key_from_string(crypto_pk_t *env, const char *src,
                                                        size_t len);
// len -1 means the text runs to its NUL.
[[nodiscard]] int crypto_pk_read_private_key_from_string(crypto_pk_t *env, const char *s,
                                                         ssize_t len);
[[nodiscard]] int crypto_pk_read_private_key_from_filename(crypto_pk_t *env,
                                                           const char *keyfile);
// Replaces the file atomically with the private PEM text. 0 or -1.
[[nodiscard]] int crypto_pk_write_private_key_to_filename(crypto_pk_t *env, const char *fname);
// The DER private key as padded base64 on one line; *priv_out is a new
// string the caller wipes and frees. 0 or -1.
[[nodiscard]] int crypto_pk_base64_encode_private(const crypto_pk_t *pk, char **priv_out);
[[nodiscard]] crypto_pk_t *crypto_pk_base64_decode_private(const char *str, size_t len);

// SHA-1 (and SHA-256) of the DER public key. 0 or -1.
[[nodiscard]] int crypto_pk_get_digest(const crypto_pk_t *pk, char *digest_out);
[[nodiscard]] int crypto_pk_get_common_digests(crypto_pk_t *pk, common_digests_t *digests_out);
// Upper-case hex of the digest, with a blank after every fourth digit when
// add_space is set; fp_out must hold FINGERPRINT_LEN + 1 bytes. 0 or -1.
[[nodiscard]] int crypto_pk_get_fingerprint(crypto_pk_t *pk, char *fp_out, int add_space);
// Hex of the SHA-1 of the digest; fp_out must hold HEX_DIGEST_LEN + 1. 0 or -1.
[[nodiscard]] int crypto_pk_get_hashed_fingerprint(crypto_pk_t *pk, char *fp_out);
// Copies `in`, putting a blank after every fourth character but the last.
void crypto_add_spaces_to_fp(char *out, size_t outlen, const char *in);

// Raw operations; each returns the bytes written to `to`, or -1. tolen must
// be at least the key size.
int crypto_pk_public_encrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                             size_t fromlen, int padding);
int crypto_pk_private_decrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                              size_t fromlen, int padding, int warnOnFailure);
// The bytes a PKCS#1 v1.5 type 1 signature carries (no digest header).
int crypto_pk_public_checksig(const crypto_pk_t *env, char *to, size_t tolen, const char *from,
                              size_t fromlen);
// A PKCS#1 v1.5 type 1 signature of the raw bytes (no digest header).
int crypto_pk_private_sign(const crypto_pk_t *env, char *to, size_t tolen, const char *from,
                           size_t fromlen);
// Signs the SHA-1 digest of the data.
int crypto_pk_private_sign_digest(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                                  size_t fromlen);
// 0 when sig signs the SHA-1 digest of data, else -1.
[[nodiscard]] int crypto_pk_public_checksig_digest(crypto_pk_t *env, const char *data,
                                                   size_t datalen, const char *sig,
                                                   size_t siglen);
// RSA-OAEP(K | M[0..k-58)) then AES-128-CTR(K, IV 0) of the rest, unless
// force is 0 and M fits one OAEP block (then plain OAEP).
int crypto_pk_obsolete_public_hybrid_encrypt(crypto_pk_t *env, char *to, size_t tolen,
                                             const char *from, size_t fromlen, int padding,
                                             int force);
int crypto_pk_obsolete_private_hybrid_decrypt(crypto_pk_t *env, char *to, size_t tolen,
                                              const char *from, size_t fromlen, int padding,
                                              int warnOnFailure);
// 42 for PK_PADDING_OAEP; any other value is fatal.
int crypto_get_rsa_padding_overhead(int padding);
// The library's padding code for PK_PADDING_OAEP; any other value is fatal.
int crypto_get_rsa_padding(int padding);
