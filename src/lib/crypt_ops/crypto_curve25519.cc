/*
 * Computes X25519 shared secrets and public keys, generates key pairs and keeps them in tagged
 * files. Shared secrets come from libsodium, while public keys pass through a dispatcher that
 * follows a global choice between libsodium's fixed-base routine and OpenSSL's. Initialisation
 * sets up libsodium first and then makes that choice by running both routines against each other,
 * so it belongs before other use. Key pairs are built secret half first, because the public half
 * is derived from it, and loading a pair repeats that derivation to check the stored copy.
 */
#include "lib/crypt_ops/crypto_curve25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "lib/crypt_ops/crypto_curve25519_internal.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_sodium.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// -1 means no choice has been made, 1 selects the function pointer below, and 0 selects OpenSSL.
// It is a plain global without a lock, and the selection code flips it while testing, so settle it
// before any concurrent use.
int curve25519_use_ed = -1;
curve25519_basepoint_fn curve25519_fast_basepoint_fn = curve25519_sodium_basepoint_impl;

namespace {

// The first party's key pair of RFC 7748 section 6.1.
const uint8_t kAliceSecret[32] = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
const uint8_t kAlicePublic[32] = {
    0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
    0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
// The second party's public key, and the secret both share.
const uint8_t kBobPublic[32] = {
    0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61, 0xc2, 0xec, 0xe4, 0x35, 0x37,
    0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78, 0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
const uint8_t kSharedSecret[32] = {
    0x4a, 0x5d, 0x9d, 0x5b, 0xa4, 0xce, 0x2d, 0xe1, 0x72, 0x8e, 0x3b, 0xf4, 0x80, 0x35, 0x0f, 0x25,
    0xe0, 0x7e, 0x21, 0xc9, 0x47, 0xd1, 0x9e, 0x33, 0x76, 0xf0, 0x9b, 0x3c, 0x1e, 0x16, 0x17, 0x42};

// These deleters let each return path of the OpenSSL helpers release its objects without cleanup
// code.
struct pkey_deleter {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_deleter {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter>;

// OpenSSL's X25519 with the error queue left as it was found.
int openssl_x25519(uint8_t *output, const uint8_t *secret, const uint8_t *point)
{
  ERR_set_mark();
  int r = -1;
  pkey_ptr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  pkey_ptr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32));
  pkey_ctx_ptr ctx(sk ? EVP_PKEY_CTX_new(sk.get(), nullptr) : nullptr);
  // Goes in as the size of the output buffer and comes back as the number of bytes written, hence
  // the check for 32 afterwards.
  size_t len = 32;
  // A key or context that could not be created is null and stops the chain here, leaving r at -1.
  // The final 0 skips OpenSSL's validation of the peer key; degenerate points are dealt with by
  // the derive step below.
  if (pk && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
      EVP_PKEY_derive_set_peer_ex(ctx.get(), pk.get(), 0) > 0) {
    if (EVP_PKEY_derive(ctx.get(), output, &len) > 0 && len == 32) {
      // Looks at the newest error, the one the derive call has just raised, without removing it.
      // Other reasons remain failures.
      r = 0;
    } else if (ERR_GET_REASON(ERR_peek_last_error()) == PROV_R_FAILED_DURING_DERIVATION) {
      // OpenSSL refuses an all-zero shared secret; here it is a value.
      memset(output, 0, 32);
      r = 0;
    }
  }
  ERR_pop_to_mark();
  return r;
}

}  // namespace

// Returns 0 even for a degenerate point, so the return value says nothing about the peer's key.
int curve25519_impl(uint8_t *output, const uint8_t *secret, const uint8_t *point)
{
  uint8_t bp[32];
  memcpy(bp, point, 32);
  // X25519 ignores the top bit of the point's last byte, so 0xcf and 0x4f there mean the same
  // point. Clearing it in a local copy leaves the caller's const input untouched and gives both
  // implementations the same bytes.
  bp[31] &= 127;
  // libsodium refuses points of small order (whose product with a clamped
  // scalar is zero) and reports a zero product as failure; either way the
  // result is 32 zero bytes, which callers test for.
  if (crypto_scalarmult_curve25519(output, secret, bp) != 0)
    memset(output, 0, 32);
  memwipe(bp, 0, sizeof(bp));
  return 0;
}

// Unlike the libsodium version this can return -1, and the output must not be used then.
int curve25519_openssl_impl(uint8_t *output, const uint8_t *secret, const uint8_t *point)
{
  uint8_t bp[32];
  memcpy(bp, point, 32);
  bp[31] &= 127;
  int r = openssl_x25519(output, secret, bp);
  memwipe(bp, 0, sizeof(bp));
  return r;
}

int curve25519_sodium_basepoint_impl(uint8_t *output, const uint8_t *secret)
{
  // libsodium's fixed-base routine works on the Edwards form of the curve;
  // it clamps a copy of the scalar.
  return crypto_scalarmult_curve25519_base(output, secret) == 0 ? 0 : -1;
}

int curve25519_openssl_basepoint_impl(uint8_t *output, const uint8_t *secret)
{
  // OpenSSL derives the public key of a raw private key with fixed-base
  // Edwards arithmetic, clamping a copy of the scalar.
  ERR_set_mark();
  pkey_ptr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  size_t len = 32;
  int r = (sk && EVP_PKEY_get_raw_public_key(sk.get(), output, &len) > 0 && len == 32) ? 0 : -1;
  ERR_pop_to_mark();
  return r;
}

int curve25519_basepoint_impl(uint8_t *output, const uint8_t *secret)
{
  // An unset choice counts as a bug but is still repaired on the spot. The selection code calls
  // back into this function, and the recursion ends there because it sets the flag to 1 first.
  if (zub_bug_if(curve25519_use_ed == -1))
    pick_curve25519_basepoint_impl();
  if (curve25519_use_ed == 1)
    return curve25519_fast_basepoint_fn(output, secret);
  return curve25519_openssl_basepoint_impl(output, secret);
}

// Chooses by experiment. The fast routine must first reproduce a known public key, then agree with
// OpenSSL over 200 chained scalars; a mismatch or an error selects OpenSSL. If OpenSSL cannot do
// the operation at all, the fast routine stays selected after the first test alone.
void pick_curve25519_basepoint_impl(void)
{
  uint8_t x[32], y[32], e1[32] = {5}, e2[32] = {5};
  // Results are ORed together, so a single -1 survives later zeros and is caught by the check
  // after the loop.
  int r = 0;
  bool ok = true;

  curve25519_use_ed = 1;
  r |= curve25519_basepoint_impl(x, kAliceSecret);
  ok = zub_memeq(x, kAlicePublic, 32);
  // A TLS library built without X25519 leaves nothing to fall back to.
  if (ok && r == 0 && curve25519_openssl_basepoint_impl(y, kAliceSecret) < 0)
    return;
  // Each pass's output is the next pass's scalar.
  for (int i = 0; ok && i < 200; ++i) {
    // Flipping the flag sends both computations through the dispatcher, along the same path that
    // callers take. The scalars are unclamped, which works because both routines clamp their own
    // copy.
    curve25519_use_ed = 0;
    r |= curve25519_basepoint_impl(x, e1);
    curve25519_use_ed = 1;
    r |= curve25519_basepoint_impl(y, e2);
    ok = zub_memeq(x, y, 32);
    memcpy(e1, x, 32);
    memcpy(e2, x, 32);
  }
  if (ok && r == 0) {
    curve25519_use_ed = 1;
    return;
  }
  log_warn(LD_BUG | LD_CRYPTO,
           "The ed25519-based curve25519 basepoint multiplication seems broken; "
           "using the curve25519 implementation.");
  curve25519_use_ed = 0;
}

void curve25519_init(void)
{
  // A failure is logged there, and the self-test then shows what works.
  (void)crypto_sodium_init();
  pick_curve25519_basepoint_impl();
}

int curve25519_self_test(void)
{
  uint8_t pub[32], shared[32];
  // The chain stops at the first failure. It exercises whichever basepoint routine is currently
  // selected, plus the libsodium shared-secret path, and reports success as 1 rather than the 0
  // used elsewhere here.
  const bool ok = curve25519_basepoint_impl(pub, kAliceSecret) == 0 &&
                  zub_memeq(pub, kAlicePublic, 32) &&
                  curve25519_impl(shared, kAliceSecret, kBobPublic) == 0 &&
                  zub_memeq(shared, kSharedSecret, 32);
  memwipe(shared, 0, sizeof(shared));
  return ok ? 1 : 0;
}

void curve25519_set_impl_params(int use_ed)
{
  // Overrides the tested choice. Any nonzero value becomes 1, so even -1 cannot put the flag back
  // into its unset state.
  curve25519_use_ed = use_ed ? 1 : 0;
}

// Yields raw random bytes; clamping is left to the caller, as the next function does.
int curve25519_rand_seckey_bytes(uint8_t *out, int extra_strong)
{
  if (extra_strong)
    crypto_strongest_rand(out, CURVE25519_SECKEY_LEN);
  else
    crypto_rand(reinterpret_cast<char *>(out), CURVE25519_SECKEY_LEN);
  return 0;
}

int curve25519_secret_key_generate(curve25519_secret_key_t *key_out, int extra_strong)
{
  if (curve25519_rand_seckey_bytes(key_out->secret_key, extra_strong) < 0)
    return -1;
  // Clamps the scalar: clearing the low three bits makes it a multiple of 8, which cancels
  // small-order components of a point, and the top bits are fixed to 01. A first byte of 0xff
  // becomes 0xf8, and a last byte of 0x00 becomes 0x40.
  key_out->secret_key[0] &= 248;
  key_out->secret_key[31] &= 127;
  key_out->secret_key[31] |= 64;
  return 0;
}

int curve25519_public_key_generate(curve25519_public_key_t *key_out,
                                   const curve25519_secret_key_t *seckey)
{
  if (curve25519_basepoint_impl(key_out->public_key, seckey->secret_key) < 0) {
    // Zeroing prevents stale bytes from passing as a key, since curve25519_public_key_is_ok
    // refuses an all-zero one.
    memset(key_out->public_key, 0, CURVE25519_PUBKEY_LEN);
    return -1;
  }
  return 0;
}

int curve25519_keypair_generate(curve25519_keypair_t *keypair_out, int extra_strong)
{
  if (curve25519_secret_key_generate(&keypair_out->seckey, extra_strong) < 0)
    return -1;
  if (curve25519_public_key_generate(&keypair_out->pubkey, &keypair_out->seckey) < 0) {
    // Wipes the fresh secret as well, so the caller is not left with half a pair.
    memwipe(keypair_out, 0, sizeof(*keypair_out));
    return -1;
  }
  return 0;
}

// Gives no status: a peer key of small order shows up only as 32 zero bytes of output, which the
// caller has to test for.
void curve25519_handshake(uint8_t *output, const curve25519_secret_key_t *skey,
                          const curve25519_public_key_t *pkey)
{
  curve25519_impl(output, skey->secret_key, pkey->public_key);
}

int curve25519_public_key_is_ok(const curve25519_public_key_t *key)
{
  // Refuses only the all-zero string. Other small-order points pass here and surface as a zero
  // handshake result.
  return !safe_mem_is_zero(key->public_key, CURVE25519_PUBKEY_LEN);
}

namespace {
// Writer and reader share this type string, so changing it affects files already on disk as well
// as new ones.
constexpr char kKeypairFileType[] = "c25519v1";
}

int curve25519_keypair_write_to_file(const curve25519_keypair_t *keypair, const char *fname,
                                     const char *tag)
{
  // The layout is the secret key followed by the public key, and the reader depends on that order.
  uint8_t contents[CURVE25519_SECKEY_LEN + CURVE25519_PUBKEY_LEN];
  memcpy(contents, keypair->seckey.secret_key, CURVE25519_SECKEY_LEN);
  memcpy(contents + CURVE25519_SECKEY_LEN, keypair->pubkey.public_key, CURVE25519_PUBKEY_LEN);
  int r = crypto_write_tagged_contents_to_file(fname, kKeypairFileType, tag, contents,
                                               sizeof(contents));
  memwipe(contents, 0, sizeof(contents));
  return r;
}

int curve25519_keypair_read_from_file(curve25519_keypair_t *keypair_out, char **tag_out,
                                      const char *fname)
{
  uint8_t content[CURVE25519_SECKEY_LEN + CURVE25519_PUBKEY_LEN];
  int r = -1;
  const ssize_t len = crypto_read_tagged_contents_from_file(fname, kKeypairFileType, tag_out,
                                                            content, sizeof(content));
  // Demands the exact length, so a short or oversized file is refused. The signed comparison keeps
  // a negative length from matching.
  if (len == ssize_t(sizeof(content))) {
    memcpy(keypair_out->seckey.secret_key, content, CURVE25519_SECKEY_LEN);
    // The public key is computed afresh from the secret, and the stored one is only compared with
    // it, so a file whose halves do not belong together is rejected.
    if (curve25519_public_key_generate(&keypair_out->pubkey, &keypair_out->seckey) == 0 &&
        zub_memeq(keypair_out->pubkey.public_key, content + CURVE25519_SECKEY_LEN,
                  CURVE25519_PUBKEY_LEN))
      r = 0;
  }
  memwipe(content, 0, sizeof(content));
  // On failure the caller gets a wiped pair and must not use the tag, which is freed here. tag_out
  // itself must be non-null, because it is dereferenced.
  if (r < 0) {
    memwipe(keypair_out, 0, sizeof(*keypair_out));
    zub_free(*tag_out);
  }
  return r;
}
