#pragma once
// Finite-field Diffie-Hellman over the two 1024-bit groups (generator 2):
// the RFC 2409 Second Oakley Group for circuit handshakes and onion-service
// rendezvous, and a group of our own for the TLS ephemeral DH suites.
// Private exponents are 320 bits long.

#include <sys/types.h>

#include <cstddef>

#include "lib/malloc/malloc.h"

struct bignum_st;
struct evp_pkey_st;

struct crypto_dh_t;

#define DH1024_KEY_LEN 128
#define DH_PRIVATE_KEY_BITS 320

#define DH_TYPE_CIRCUIT 1
#define DH_TYPE_REND 2
#define DH_TYPE_TLS 3

// Sets up the group parameters once; crypto start-up calls it. Repeating it
// does nothing.
void crypto_dh_init(void);
// Releases the parameters; handles must be gone by then.
void crypto_dh_free_all(void);
void crypto_dh_init_openssl(void);
void crypto_dh_free_all_openssl(void);

// A new handle on the group of dh_type (any other value is fatal), with no
// key yet; the caller owns it. Null on library failure.
[[nodiscard]] crypto_dh_t *crypto_dh_new(int dh_type);
// A new library key holding only the TLS group, for a TLS context, or null;
// the caller owns it.
[[nodiscard]] struct evp_pkey_st *crypto_dh_new_openssl_tls(void);
// A new handle sharing the key (and group) of `dh`.
[[nodiscard]] crypto_dh_t *crypto_dh_dup(const crypto_dh_t *dh);
// The size of a group element in bytes: 128.
int crypto_dh_get_bytes(crypto_dh_t *dh);
// Makes our key pair. 0, or -1 when the library failed.
[[nodiscard]] int crypto_dh_generate_public(crypto_dh_t *dh);
// Our public value big-endian, left-padded with zeros to pubkey_out_len
// bytes (making the key first if needed). 0, or -1.
[[nodiscard]] int crypto_dh_get_public(crypto_dh_t *dh, char *pubkey_out, size_t pubkey_out_len);
// The shared value of our key and the peer's public value, in its minimal
// big-endian form (so it can be shorter than 128 bytes): its length, or -1
// when the peer's value is refused (logged at `severity`) or the library
// failed. secret_bytes_out must be at least the group size.
[[nodiscard]] ssize_t crypto_dh_handshake(int severity, crypto_dh_t *dh, const char *pubkey,
                                          size_t pubkey_len, unsigned char *secret_out,
                                          size_t secret_bytes_out);
// The shared value expanded with the TAP key derivation into secret_bytes_out
// (at most 5119) bytes: secret_bytes_out, or -1.
[[nodiscard]] ssize_t crypto_dh_compute_secret(int severity, crypto_dh_t *dh,
                                               const char *pubkey, size_t pubkey_len,
                                               char *secret_out, size_t secret_bytes_out);
// Accepts null.
void crypto_dh_free_(crypto_dh_t *dh);
#define crypto_dh_free(dh) FREE_AND_NULL(crypto_dh_free_, (dh))

// 0 when the group (p, g) passes the library's check, else -1.
int crypto_validate_dh_params(const struct bignum_st *p, const struct bignum_st *g);
// A new library key holding the group (p, g) and the 320-bit private length,
// or null.
[[nodiscard]] struct evp_pkey_st *new_openssl_dh_from_params(const struct bignum_st *p,
                                                             const struct bignum_st *g);
// A new big number of the hexadecimal text; failure is fatal.
[[nodiscard]] struct bignum_st *bignum_from_hex(const char *hex);
// 0 when 2 <= bn <= p - 2 for the group prime p, else -1 (logged at
// `severity`).
int zub_check_dh_key(int severity, const struct bignum_st *bn, const struct bignum_st *p);
