// The library's RSA type appears only at the two hand-over points for the
// TLS code and where a decoded public key is read in place (its exponent,
// its DER form); everything else goes through the EVP interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/crypt_ops/crypto_rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_ossl.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/pem.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// A counted handle on one RSA key. Holders share the key, so replacing it in one place changes it
// for all of them. The count is a plain int without locking, so changes to it from several threads
// need ordering from outside.
struct crypto_pk_t {
  int refs;
  // Null while the handle holds no key.
  EVP_PKEY *key;
  // Whether `key` carries the private factors; fixed when the key is set.
  bool is_private;
};

namespace {

// Tells private from public by asking for the first prime factor, which a public key lacks.
bool evp_has_private_factors(const EVP_PKEY *key)
{
  BIGNUM *p = nullptr;
  // A public key makes the query fail, which is an expected answer. The mark removes the errors it
  // queued without touching older ones, so they do not show up in a later, unrelated log.
  ERR_set_mark();
  bool r = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) == 1 && p != nullptr;
  ERR_pop_to_mark();
  BN_clear_free(p);
  return r;
}

// Gives the handle `key` (or none), freeing what it held.
void pk_set_key(crypto_pk_t *env, EVP_PKEY *key)
{
  EVP_PKEY_free(env->key);
  env->key = key;
  env->is_private = key && evp_has_private_factors(key);
}

// The same where the caller knows whether the key is private: probing for
// a private factor is the dearest step of decoding a public key.
void pk_set_key_known(crypto_pk_t *env, EVP_PKEY *key, bool is_private)
{
  EVP_PKEY_free(env->key);
  env->key = key;
  env->is_private = key && is_private;
}

// Takes ownership of key and finds out by probing whether it is private.
crypto_pk_t *pk_new_with_key(EVP_PKEY *key)
{
  crypto_pk_t *env = crypto_pk_new();
  pk_set_key(env, key);
  return env;
}

// DER length octets for `len` at p (null: only counted); returns their count.
size_t der_length(unsigned char *p, size_t len)
{
  // Short form: lengths up to 127 are a single octet. Longer ones get a first octet of 0x80 plus
  // the number of length octets, then the length in big-endian order: 200 becomes 81 C8, and 300
  // becomes 82 01 2C.
  if (len < 0x80) {
    if (p)
      p[0] = uint8_t(len);
    return 1;
  }
  size_t n = 0;
  for (size_t v = len; v; v >>= 8)
    ++n;
  if (p) {
    p[0] = uint8_t(0x80 | n);
    for (size_t i = 0; i < n; ++i)
      p[1 + i] = uint8_t(len >> (8 * (n - 1 - i)));
  }
  return 1 + n;
}

// The PKCS#1 RSAPublicKey of a key held in the legacy form, written
// directly: the library's template encoder costs several times the rest of
// a microdescriptor parse. DER is unique, so this is byte for byte what the
// library writes. Returns the length, -1 when it does not fit, or 0 when the
// key is not of that form (the caller then asks the library).
int public_der_direct(const EVP_PKEY *key, char *dest, size_t dest_len)
{
  const RSA *rsa = EVP_PKEY_get0_RSA(key);
  const BIGNUM *n = nullptr, *e = nullptr;
  if (!rsa)
    return 0;
  // Both numbers still belong to the key and must not be freed here.
  RSA_get0_key(rsa, &n, &e, nullptr);
  if (!n || !e || BN_is_negative(n) || BN_is_negative(e))
    return 0;
  // An INTEGER's content: the magnitude, with a 0 octet in front when its
  // top bit is set; zero is one 0 octet.
  const BIGNUM *ints[2] = {n, e};
  size_t content[2], pad[2], body = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t mag = size_t(BN_num_bytes(ints[i]));
    // A 1024-bit modulus has its top bit set, so 128 bytes become 129 of content; 65537 has 17
    // bits and stays at 3. The two integers then take 132 and 5 bytes, the body 137, and the whole
    // sequence 140.
    pad[i] = mag == 0 || BN_num_bits(ints[i]) % 8 == 0;
    content[i] = mag + pad[i];
    body += 1 + der_length(nullptr, content[i]) + content[i];
  }
  const size_t total = 1 + der_length(nullptr, body) + body;
  // Nothing has been written up to here, so a buffer that is too small stays untouched. A null
  // dest with length 0 also ends here, since total is above zero.
  if (total > dest_len || total > INT_MAX)
    return -1;
  auto *p = reinterpret_cast<unsigned char *>(dest);
  *p++ = 0x30;
  p += der_length(p, body);
  for (int i = 0; i < 2; ++i) {
    *p++ = 0x02;
    p += der_length(p, content[i]);
    if (pad[i])
      *p++ = 0;
    // Writes the magnitude without leading zeros, and nothing at all for zero, whose single octet
    // is the padding written just before.
    p += BN_bn2bin(ints[i], p);
  }
  return int(total);
}

// Compares the base type, so an alias of the RSA type passes as well.
bool is_rsa(const EVP_PKEY *key)
{
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// A context for one operation on the handle's key, or null.
ossl_pkey_ctx_ptr pk_ctx(const crypto_pk_t *env)
{
  return ossl_pkey_ctx_ptr(EVP_PKEY_CTX_new_from_pkey(nullptr, env->key, nullptr));
}

// The DER RSAPublicKey as a new buffer, or null.
unsigned char *pk_public_der(const EVP_PKEY *key, int *len_out)
{
  // The direct encoding first: the library's encoder searches its providers
  // on every call, and a link handshake digests several certificate keys.
  // e is no longer than n, so twice the modulus plus the headers holds it.
  if (const int size = EVP_PKEY_get_size(key); size > 0) {
    const size_t cap = 2 * size_t(size) + 32;
    auto *buf = static_cast<unsigned char *>(zub_malloc(cap));
    // Both 0 (not this form) and -1 (no room) fall through to the library's encoder.
    const int n = public_der_direct(key, reinterpret_cast<char *>(buf), cap);
    if (n > 0) {
      *len_out = n;
      return buf;
    }
    zub_free(buf);
  }
  // The first call only measures. The second writes and moves p forward, so buf keeps the start of
  // the buffer.
  int len = i2d_PublicKey(key, nullptr);
  if (len <= 0)
    return nullptr;
  auto *buf = static_cast<unsigned char *>(zub_malloc(len));
  unsigned char *p = buf;
  if (i2d_PublicKey(key, &p) != len) {
    zub_free(buf);
    return nullptr;
  }
  *len_out = len;
  return buf;
}

// A public-only copy of `key`, or null.
EVP_PKEY *evp_public_copy(const EVP_PKEY *key)
{
  // A key in the legacy form is copied from its two numbers: the DER round
  // trip below makes the library search its providers for a decoder.
  if (const RSA *rsa = EVP_PKEY_get0_RSA(key)) {
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    if (n && e) {
      RSA *copy = RSA_new();
      BIGNUM *n2 = BN_dup(n), *e2 = BN_dup(e);
      // On success copy owns n2 and e2, so from here on freeing copy frees them too.
      if (copy && n2 && e2 && RSA_set0_key(copy, n2, e2, nullptr) == 1) {
        EVP_PKEY *out = EVP_PKEY_new();
        if (out && EVP_PKEY_assign_RSA(out, copy) == 1)
          return out;
        // The assignment did not happen, so the new key and copy are still separate objects, and
        // both have to be released.
        EVP_PKEY_free(out);
        RSA_free(copy);
        return nullptr;
      }
      // The numbers were not handed over, so each piece is freed on its own; those that could not
      // be allocated are null, which these calls accept.
      RSA_free(copy);
      BN_free(n2);
      BN_free(e2);
      return nullptr;
    }
  }
  int len = 0;
  unsigned char *der = pk_public_der(key, &len);
  if (!der)
    return nullptr;
  const unsigned char *cp = der;
  // Decoding moves cp, which is why der is kept apart for freeing.
  EVP_PKEY *out = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cp, len);
  zub_free(der);
  return out;
}

// Replace dest's key by src's; dest must have one holder. These take over
// the key of a temporary handle, which the caller then frees.
void crypto_pk_assign_key(crypto_pk_t *dest, crypto_pk_t *src)
{
  // With more holders, the others would find their key changed under them.
  zub_require(dest->refs == 1);
  pk_set_key_known(dest, src->key, src->is_private);
  // The key now belongs to dest. Without this, freeing the temporary handle would free it a second
  // time.
  src->key = nullptr;
  src->is_private = false;
}

// Encodes the key as DER and wraps that in PEM. On success the caller owns *dest, and *len is the
// size of the whole buffer, including the terminating NUL. On failure neither output is set.
int write_to_string_generic(crypto_pk_t *env, char **dest, size_t *len, bool is_public)
{
  zub_require(env && env->key);
  zub_require(dest && len);
  const size_t keysize = crypto_pk_keysize(env);
  // Generous bounds in terms of the modulus size: for 1024 bits a public key gets 384 bytes and
  // needs about 140. A private key also holds the factors and the values derived from them, hence
  // the larger multiple.
  const size_t buflen = is_public ? 3 * keysize : 16 * keysize;
  char *der = static_cast<char *>(zub_malloc(buflen));
  int derlen = is_public ? crypto_pk_asn1_encode(env, der, buflen)
                         : crypto_pk_asn1_encode_private(env, der, buflen);
  int r = -1;
  if (derlen >= 0) {
    const char *tag = is_public ? RSA_PUBLIC_TAG : RSA_PRIVATE_TAG;
    const size_t pemlen = pem_encoded_size(derlen, tag);
    char *pem = static_cast<char *>(zub_malloc(pemlen));
    if (pem_encode(pem, pemlen, der, derlen, tag) < 0) {
      memwipe(pem, 0, pemlen);
      zub_free(pem);
    } else {
      *dest = pem;
      *len = pemlen;
      r = 0;
    }
  }
  // The whole buffer is wiped, since it may hold a private key.
  memwipe(der, 0, buflen);
  zub_free(der);
  return r;
}

// Decodes into a temporary handle first, so env keeps its old key when the text or the DER is bad.
// On success env must have a single holder. A len of -1 means src ends with a NUL.
int read_from_string_generic(crypto_pk_t *env, const char *src, ssize_t len, bool is_public)
{
  zub_require(env);
  zub_require(src);
  if (len == -1)
    len = strlen(src);
  zub_require(len >= 0 && size_t(len) < SIZE_T_CEILING);
  // The decoded bytes are fewer than the PEM characters they come from, so the text length is room
  // enough. An empty text still gets a buffer of one byte.
  const size_t buflen = len ? len : 1;
  char *buf = static_cast<char *>(zub_malloc(buflen));
  const char *tag = is_public ? RSA_PUBLIC_TAG : RSA_PRIVATE_TAG;
  int n = pem_decode(buf, buflen, src, len, tag);
  int r = -1;
  if (n >= 0) {
    crypto_pk_t *tmp =
        is_public ? crypto_pk_asn1_decode(buf, n) : crypto_pk_asn1_decode_private(buf, n);
    if (tmp) {
      crypto_pk_assign_key(env, tmp);
      crypto_pk_free(tmp);
      r = 0;
    }
  }
  memwipe(buf, 0, buflen);
  zub_free(buf);
  return r;
}

// Returns a new handle with one holder, or null. A private key is accepted only when it carries
// its factors and passes the library's consistency check.
crypto_pk_t *decode_der(const char *str, size_t len, bool is_private)
{
  zub_require(str || len == 0);
  // The library takes the length as a long.
  if (len > LONG_MAX)
    return nullptr;
  const unsigned char *cp = reinterpret_cast<const unsigned char *>(str);
  EVP_PKEY *key = is_private ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cp, len)
                             : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cp, len);
  // key is null when decoding itself failed, and EVP_PKEY_free accepts that.
  if (!key || !is_rsa(key)) {
    EVP_PKEY_free(key);
    crypto_openssl_log_errors(LOG_WARN, "decoding public key");
    return nullptr;
  }
  crypto_pk_t *env = crypto_pk_new();
  // A key read as public carries no private factors.
  if (is_private)
    pk_set_key(env, key);
  else
    pk_set_key_known(env, key, false);
  if (is_private && (!env->is_private || !crypto_pk_is_valid_private_key(env))) {
    crypto_pk_free(env);
    return nullptr;
  }
  return env;
}

// The output must hold a full modulus even when the result will be shorter. A caller that breaks
// one of these rules stops the process.
void check_raw_args(const crypto_pk_t *env, const char *to, size_t tolen, const char *from)
{
  zub_require(env);
  zub_require(env->key);
  zub_require(from);
  zub_require(to);
  zub_require(tolen >= crypto_pk_keysize(env));
}

// Setting up a library context costs about half of a 1024-bit signature
// check, and documents are checked against a few public keys many times
// over: each thread keeps the context of the public key it used last. The
// context holds a reference, so the key cannot be freed and its address
// reused while it is cached. Private keys are not kept beyond their handle.
struct verify_ctx_cache {
  // Either both members are set, with ctx made for key, or both are null.
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  // Runs at thread exit and drops the thread's reference to the key.
  ~verify_ctx_cache() { reset(); }
  void reset()
  {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // Cleared so that another reset, or the destructor, does not free them again.
    ctx = nullptr;
    key = nullptr;
  }
};
thread_local verify_ctx_cache tl_verify_cache;

// Prepares PKCS#1 v1.5 signature recovery, which gives back the signed bytes themselves. A context
// that could be set up only in part is freed and reported as null.
EVP_PKEY_CTX *new_verify_ctx(EVP_PKEY *key)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (ctx && (EVP_PKEY_verify_recover_init(ctx) <= 0 ||
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0)) {
    EVP_PKEY_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// A ready context for recovering signed bytes with env's key, or null. A
// private key's context is fresh and handed to *owned.
EVP_PKEY_CTX *verify_ctx_for(const crypto_pk_t *env, ossl_pkey_ctx_ptr *owned)
{
  // owned frees the context when the caller returns, so nothing of a private key stays in the
  // thread's cache.
  if (env->is_private) {
    owned->reset(new_verify_ctx(env->key));
    return owned->get();
  }
  verify_ctx_cache &c = tl_verify_cache;
  if (c.key == env->key && c.ctx)
    return c.ctx;
  // The old entry goes before the new context is built, so a failure below leaves an empty cache
  // and not a mismatched pair.
  c.reset();
  EVP_PKEY_CTX *ctx = new_verify_ctx(env->key);
  if (!ctx)
    return nullptr;
  // This reference belongs to the cache and is given back by reset.
  zub_require(EVP_PKEY_up_ref(env->key) == 1);
  c.key = env->key;
  c.ctx = ctx;
  return ctx;
}

}  // namespace

// The new handle has one holder and no key. Most functions here require a key, so one has to be
// generated, read or assigned first.
crypto_pk_t *crypto_pk_new(void)
{
  auto *env = zub_new_zero<crypto_pk_t>();
  env->refs = 1;
  return env;
}

// Takes ownership of rsa: the assignment ties it to the new key object, and it is freed with the
// last holder of the handle.
crypto_pk_t *crypto_new_pk_from_openssl_rsa_(struct rsa_st *rsa)
{
  zub_require(rsa);
  EVP_PKEY *key = EVP_PKEY_new();
  zub_require(key);
  zub_require(EVP_PKEY_assign_RSA(key, rsa) == 1);
  return pk_new_with_key(key);
}

// Takes ownership of pkey in both outcomes: a key that is not RSA is freed before null is
// returned, so the caller must not free it again.
crypto_pk_t *crypto_new_pk_from_openssl_evp_pkey_(struct evp_pkey_st *pkey)
{
  zub_require(pkey);
  if (!is_rsa(pkey)) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pk_new_with_key(pkey);
}

// Each holder calls this once; the key and the handle go away with the last one. The check after
// the decrement stops the process if the count has fallen below zero.
void crypto_pk_free_(crypto_pk_t *env)
{
  if (!env)
    return;
  if (--env->refs > 0)
    return;
  zub_require(env->refs == 0);
  EVP_PKEY_free(env->key);
  zub_free(env);
}

// Adds a holder to the same handle and copies nothing. While two holders exist, reading a new key
// into the handle from text stops the process.
crypto_pk_t *crypto_pk_dup_key(crypto_pk_t *env)
{
  zub_require(env);
  zub_require(env->key);
  env->refs++;
  return env;
}

// Makes an independent key in a new handle, with the private part if env has one. Unlike a shared
// handle, the copy can be given another key without affecting env.
crypto_pk_t *crypto_pk_copy_full(crypto_pk_t *env)
{
  zub_require(env);
  zub_require(env->key);
  const bool priv = env->is_private;
  EVP_PKEY *copy = priv ? EVP_PKEY_dup(env->key) : evp_public_copy(env->key);
  if (!copy) {
    log_err(LD_CRYPTO, "Unable to duplicate a %s key: openssl failed.",
            priv ? "private" : "public");
    crypto_openssl_log_errors(LOG_ERR,
                              priv ? "Duplicating a private key" : "Duplicating a public key");
    zub_unreachable_once();
    return nullptr;
  }
  return pk_new_with_key(copy);
}

// Drops the old key before generating, so after a failure the handle is empty and does not still
// hold the earlier key.
int crypto_pk_generate_key_with_bits(crypto_pk_t *env, int bits)
{
  zub_require(env);
  pk_set_key(env, nullptr);
  ossl_bn_ptr e(BN_new());
  zub_require(e);
  zub_require(BN_set_word(e.get(), PK_PUBLIC_EXPONENT));
  ossl_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    // Generation may have failed at any step of the condition, so key may still be null here.
    EVP_PKEY_free(key);
    key = nullptr;
  }
  pk_set_key(env, key);
  if (!env->key) {
    crypto_openssl_log_errors(LOG_WARN, "generating RSA key");
    return -1;
  }
  return 0;
}

int crypto_pk_key_is_private(const crypto_pk_t *env)
{
  return env && env->key && env->is_private;
}

// Runs the library's check of the numbers against each other, including the primality of the
// factors, which is slow. decode_der pays for it once for each private key it reads. A handle with
// no key or with a public key gives 0.
int crypto_pk_is_valid_private_key(const crypto_pk_t *env)
{
  zub_require(env);
  if (!env->key || !env->is_private)
    return 0;
  ossl_pkey_ctx_ptr ctx = pk_ctx(env);
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
    crypto_openssl_log_errors(LOG_WARN, "checking RSA key");
    return 0;
  }
  return 1;
}

int crypto_pk_public_exponent_ok(const crypto_pk_t *env)
{
  zub_require(env);
  zub_require(env->key);
  // A decoded key is held in the legacy form, whose exponent is read in
  // place; asking through the parameter interface exports the whole key.
  if (const RSA *rsa = EVP_PKEY_get0_RSA(env->key)) {
    // This exponent is read in place and belongs to the key, whereas the one fetched further down
    // is a copy and has to be freed.
    const BIGNUM *e = RSA_get0_e(rsa);
    return e && BN_is_word(e, PK_PUBLIC_EXPONENT);
  }
  BIGNUM *e = nullptr;
  if (EVP_PKEY_get_bn_param(env->key, OSSL_PKEY_PARAM_RSA_E, &e) != 1)
    return 0;
  int ok = BN_is_word(e, PK_PUBLIC_EXPONENT);
  BN_free(e);
  return ok;
}

// The size of the modulus in bytes, which is also the length of one RSA ciphertext or signature;
// the buffers in the functions below are sized by it.
size_t crypto_pk_keysize(const crypto_pk_t *env)
{
  zub_require(env);
  zub_require(env->key);
  return size_t(EVP_PKEY_get_size(env->key));
}

int crypto_pk_num_bits(const crypto_pk_t *env)
{
  zub_require(env);
  zub_require(env->key);
  return EVP_PKEY_get_bits(env->key);
}

// Orders by modulus and then by exponent, and ignores whether a key is private, so a private key
// equals its own public half. A missing handle or one without a key sorts before any real key:
// null against a key gives 0 - 1 = -1, and two empty ones give 0.
int crypto_pk_cmp_keys(const crypto_pk_t *a, const crypto_pk_t *b)
{
  const bool a_empty = !a || !a->key;
  const bool b_empty = !b || !b->key;
  if (a_empty || b_empty)
    return int(b_empty) - int(a_empty);
  BIGNUM *an = nullptr, *bn = nullptr, *ae = nullptr, *be = nullptr;
  zub_require(EVP_PKEY_get_bn_param(a->key, OSSL_PKEY_PARAM_RSA_N, &an) == 1);
  zub_require(EVP_PKEY_get_bn_param(b->key, OSSL_PKEY_PARAM_RSA_N, &bn) == 1);
  zub_require(EVP_PKEY_get_bn_param(a->key, OSSL_PKEY_PARAM_RSA_E, &ae) == 1);
  zub_require(EVP_PKEY_get_bn_param(b->key, OSSL_PKEY_PARAM_RSA_E, &be) == 1);
  int r = BN_cmp(an, bn);
  if (r == 0)
    r = BN_cmp(ae, be);
  BN_free(an);
  BN_free(bn);
  BN_free(ae);
  BN_free(be);
  return r;
}

// Two empty handles count as equal, so a caller for whom that matters has to check for a key
// first.
int crypto_pk_eq_keys(const crypto_pk_t *a, const crypto_pk_t *b)
{
  return crypto_pk_cmp_keys(a, b) == 0;
}

// Gives the caller a separate copy to free, private only if the handle is. Null means that the
// library type could not be had or copied.
struct rsa_st *crypto_pk_get_openssl_rsa_(crypto_pk_t *env)
{
  zub_require(env);
  zub_require(env->key);
  const RSA *rsa = EVP_PKEY_get0_RSA(env->key);
  if (!rsa)
    return nullptr;
  return env->is_private ? RSAPrivateKey_dup(rsa) : RSAPublicKey_dup(rsa);
}

// The caller owns the result. Asking for the private key of a public handle gives null, while
// asking for the public key of a private handle gives a copy without the private numbers.
struct evp_pkey_st *crypto_pk_get_openssl_evp_pkey_(crypto_pk_t *env, int private_)
{
  zub_require(env);
  zub_require(env->key);
  if (private_) {
    if (!env->is_private)
      return nullptr;
    return EVP_PKEY_dup(env->key);
  }
  return evp_public_copy(env->key);
}

// Returns the number of bytes written, or -1 when the encoding fails or does not fit. Any result
// of the direct encoder except 0 is final, including its -1 for lack of room.
int crypto_pk_asn1_encode(const crypto_pk_t *pk, char *dest, size_t dest_len)
{
  zub_require(pk && pk->key);
  zub_require(dest || dest_len == 0);
  if (const int n = public_der_direct(pk->key, dest, dest_len); n != 0)
    return n;
  // One encoding pass: asking for the length alone costs a whole one too.
  unsigned char *der = nullptr;
  // With a null der the library allocates the buffer itself, so it is released with the library's
  // own free.
  const int len = i2d_PublicKey(pk->key, &der);
  int r = -1;
  if (len >= 0 && size_t(len) <= dest_len) {
    memcpy(dest, der, size_t(len));
    r = len;
  }
  OPENSSL_free(der);
  return r;
}

// Measures before writing, so dest is left alone if the key is too long for it. A public key gives
// -1.
int crypto_pk_asn1_encode_private(const crypto_pk_t *pk, char *dest, size_t dest_len)
{
  zub_require(pk && pk->key);
  zub_require(dest || dest_len == 0);
  if (!pk->is_private)
    return -1;
  int len = i2d_PrivateKey(pk->key, nullptr);
  if (len < 0 || size_t(len) > dest_len)
    return -1;
  // The encoder moves the pointer it is given, so it gets a copy of dest.
  unsigned char *p = reinterpret_cast<unsigned char *>(dest);
  return i2d_PrivateKey(pk->key, &p) == len ? len : -1;
}

crypto_pk_t *crypto_pk_asn1_decode(const char *str, size_t len)
{
  return decode_der(str, len, false);
}

crypto_pk_t *crypto_pk_asn1_decode_private(const char *str, size_t len)
{
  return decode_der(str, len, true);
}

int crypto_pk_write_public_key_to_string(crypto_pk_t *env, char **dest, size_t *len)
{
  return write_to_string_generic(env, dest, len, true);
}

int crypto_pk_write_private_key_to_string(crypto_pk_t *env, char **dest, size_t *len)
{
  return write_to_string_generic(env, dest, len, false);
}

int crypto_pk_read_public_key_from_string(crypto_pk_t *env, const char *src, size_t len)
{
  // The bound is tested while the length is still unsigned, before the cast to the signed type in
  // which -1 means a NUL-terminated text.
  zub_require(len < SIZE_T_CEILING);
  return read_from_string_generic(env, src, ssize_t(len), true);
}

int crypto_pk_read_private_key_from_string(crypto_pk_t *env, const char *s, ssize_t len)
{
  return read_from_string_generic(env, s, len, false);
}

// Returns 0 with the key in env, or -1 with env unchanged. If the first stat fails, the read still
// goes ahead and decides.
int crypto_pk_read_private_key_from_filename(crypto_pk_t *env, const char *keyfile)
{
  zub_require(env && keyfile);
  struct stat st;
  // Refused unread: a key file is a few kilobytes.
  if (stat(keyfile, &st) == 0 && st.st_size > PK_MAX_PRIVATE_KEY_FILE_LEN)
    return -1;
  char *contents = read_file_to_str(keyfile, 0, &st);
  if (!contents)
    return -1;
  int r = -1;
  // Checked again with the size in st after the read, because the file may have grown since the
  // first stat.
  if (st.st_size <= PK_MAX_PRIVATE_KEY_FILE_LEN)
    r = crypto_pk_read_private_key_from_string(env, contents, ssize_t(st.st_size));
  // Wiped on the refused path as well, since the text may be a private key.
  memwipe(contents, 0, size_t(st.st_size));
  zub_free(contents);
  return r;
}

// The PEM text holds the private key in the clear, so it is wiped whether or not the write
// succeeded.
int crypto_pk_write_private_key_to_filename(crypto_pk_t *env, const char *fname)
{
  zub_require(env && fname);
  char *s = nullptr;
  size_t len = 0;
  if (crypto_pk_write_private_key_to_string(env, &s, &len) < 0)
    return -1;
  // The text alone: its terminating NUL does not belong in the file.
  int r = write_bytes_to_file(fname, s, len - 1, 0);
  memwipe(s, 0, len);
  zub_free(s);
  return r;
}

// Produces base64 of the private DER without PEM header lines. *priv_out stays null on failure;
// otherwise the caller owns a string that contains the private key.
int crypto_pk_base64_encode_private(const crypto_pk_t *pk, char **priv_out)
{
  zub_require(pk && pk->key && priv_out);
  *priv_out = nullptr;
  const size_t buflen = 16 * crypto_pk_keysize(pk);
  char *der = static_cast<char *>(zub_malloc(buflen));
  int derlen = crypto_pk_asn1_encode_private(pk, der, buflen);
  int r = -1;
  if (derlen >= 0) {
    const size_t outlen = base64_encode_size(derlen, 0) + 1;
    char *out = static_cast<char *>(zub_malloc(outlen));
    if (base64_encode(out, outlen, der, derlen, 0) < 0) {
      memwipe(out, 0, outlen);
      zub_free(out);
    } else {
      *priv_out = out;
      r = 0;
    }
  }
  memwipe(der, 0, buflen);
  zub_free(der);
  return r;
}

// Reverses crypto_pk_base64_encode_private and returns a checked private key or null. Text that
// decodes to nothing is treated like text that does not decode.
crypto_pk_t *crypto_pk_base64_decode_private(const char *str, size_t len)
{
  zub_require(str || len == 0);
  zub_require(len < SIZE_T_CEILING);
  // Decoding never yields more bytes than there are characters; the extra byte also keeps the
  // buffer from being empty when len is 0.
  char *der = static_cast<char *>(zub_malloc_zero(len + 1));
  int derlen = base64_decode(der, len + 1, str, len);
  crypto_pk_t *pk = nullptr;
  if (derlen <= 0)
    log_warn(LD_CRYPTO, "Stored RSA private key seems corrupted (base64).");
  else
    pk = crypto_pk_asn1_decode_private(der, derlen);
  memwipe(der, 0, len + 1);
  zub_free(der);
  return pk;
}

// The digest covers the DER public key only, so a private key and its public half have the same
// digest.
int crypto_pk_get_digest(const crypto_pk_t *pk, char *digest_out)
{
  zub_require(pk && pk->key && digest_out);
  int len = 0;
  unsigned char *der = pk_public_der(pk->key, &len);
  if (!der)
    return -1;
  int r = crypto_digest(digest_out, reinterpret_cast<char *>(der), len);
  zub_free(der);
  return r < 0 ? -1 : 0;
}

// Encodes the key once and takes the whole set of digests from that single buffer.
int crypto_pk_get_common_digests(crypto_pk_t *pk, common_digests_t *digests_out)
{
  zub_require(pk && pk->key && digests_out);
  int len = 0;
  unsigned char *der = pk_public_der(pk->key, &len);
  if (!der)
    return -1;
  int r = crypto_common_digests(digests_out, reinterpret_cast<char *>(der), len);
  zub_free(der);
  return r < 0 ? -1 : 0;
}

// Puts a space after each group of four characters except the last: ABCDEF12 becomes ABCD EF12.
// That takes 9 characters plus the NUL, so outlen must be at least 10.
void crypto_add_spaces_to_fp(char *out, size_t outlen, const char *in)
{
  zub_require(out && in);
  zub_require(outlen > 0 && outlen < SIZE_T_CEILING);
  char *end = out + outlen;
  int n = 0;
  while (*in && out < end) {
    *out++ = *in++;
    // The test for more input keeps a space from being added at the end.
    if (++n == 4 && *in && out < end) {
      n = 0;
      *out++ = ' ';
    }
  }
  // Fails when the text has filled the buffer and left no room for the NUL, so output that does
  // not fit stops the process and is not cut short.
  zub_require(out < end);
  *out = '\0';
}

// fp_out needs FINGERPRINT_LEN + 1 bytes with spaces and HEX_DIGEST_LEN + 1 without. Neither size
// can be checked here.
int crypto_pk_get_fingerprint(crypto_pk_t *pk, char *fp_out, int add_space)
{
  char digest[DIGEST_LEN];
  char hexdigest[HEX_DIGEST_LEN + 1];
  if (crypto_pk_get_digest(pk, digest) < 0)
    return -1;
  base16_encode(hexdigest, sizeof(hexdigest), digest, DIGEST_LEN);
  if (add_space)
    crypto_add_spaces_to_fp(fp_out, FINGERPRINT_LEN + 1, hexdigest);
  else
    memcpy(fp_out, hexdigest, sizeof(hexdigest));
  return 0;
}

// Hashes the 20 raw bytes of the key's digest, not their hex text, and writes hex without spaces.
// Hashing the printed fingerprint would give a different value.
int crypto_pk_get_hashed_fingerprint(crypto_pk_t *pk, char *fp_out)
{
  char digest[DIGEST_LEN], hashed[DIGEST_LEN];
  if (crypto_pk_get_digest(pk, digest) < 0)
    return -1;
  if (crypto_digest(hashed, digest, DIGEST_LEN) < 0)
    return -1;
  base16_encode(fp_out, HEX_DIGEST_LEN + 1, hashed, DIGEST_LEN);
  return 0;
}

// The bytes that padding takes from each RSA block, so a key can encrypt at most its size less
// this amount. A padding other than OAEP stops the process.
int crypto_get_rsa_padding_overhead(int padding)
{
  zub_require(padding == PK_PADDING_OAEP);
  return PK_OAEP_PADDING_OVERHEAD;
}

int crypto_get_rsa_padding(int padding)
{
  zub_require(padding == PK_PADDING_OAEP);
  return RSA_PKCS1_OAEP_PADDING;
}

// Encrypts one block and returns its length, or -1. The input has to fit in the modulus after
// padding; longer messages go through the hybrid function.
int crypto_pk_public_encrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                             size_t fromlen, int padding)
{
  check_raw_args(env, to, tolen, from);
  zub_require(fromlen<INT_MAX);
  const int lib_padding = crypto_get_rsa_padding(padding);
  ossl_pkey_ctx_ptr ctx = pk_ctx(env);
  // Goes in as the room available and comes back as the number of bytes written.
  size_t outlen = tolen;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), lib_padding) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(to), &outlen,
                       reinterpret_cast<const unsigned char *>(from), fromlen) <= 0) {
    crypto_openssl_log_errors(LOG_WARN, "performing RSA encryption");
    return -1;
  }
  return int(outlen);
}

// Returns the length of the plaintext, or -1 for a public key or a failed decryption.
// warnOnFailure sets only the log level, so callers that expect failures can keep them out of the
// warnings.
int crypto_pk_private_decrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                              size_t fromlen, int padding, int warnOnFailure)
{
  check_raw_args(env, to, tolen, from);
  zub_require(fromlen<INT_MAX);
  const int lib_padding = crypto_get_rsa_padding(padding);
  if (!env->is_private)
    return -1;
  ossl_pkey_ctx_ptr ctx = pk_ctx(env);
  size_t outlen = tolen;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), lib_padding) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(to), &outlen,
                       reinterpret_cast<const unsigned char *>(from), fromlen) <= 0) {
    crypto_openssl_log_errors(warnOnFailure ? LOG_WARN : LOG_DEBUG, "performing RSA decryption");
    return -1;
  }
  return int(outlen);
}

// Recovers the bytes that were signed and returns their length. A result that is not -1 shows only
// that the padding was right: the caller still has to compare the bytes with what it expects, as
// crypto_pk_public_checksig_digest does.
int crypto_pk_public_checksig(const crypto_pk_t *env, char *to, size_t tolen, const char *from,
                              size_t fromlen)
{
  check_raw_args(env, to, tolen, from);
  zub_require(fromlen < INT_MAX);
  ossl_pkey_ctx_ptr owned;
  EVP_PKEY_CTX *ctx = verify_ctx_for(env, &owned);
  size_t outlen = tolen;
  if (!ctx ||
      EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(to), &outlen,
                              reinterpret_cast<const unsigned char *>(from), fromlen) <= 0) {
    crypto_openssl_log_errors(LOG_INFO, "checking RSA signature");
    return -1;
  }
  return int(outlen);
}

// Signs the given bytes with PKCS#1 v1.5 padding. No digest algorithm is set on the context, so no
// algorithm identifier is added, and checking gives back exactly these bytes.
int crypto_pk_private_sign(const crypto_pk_t *env, char *to, size_t tolen, const char *from,
                           size_t fromlen)
{
  check_raw_args(env, to, tolen, from);
  zub_require(fromlen < INT_MAX);
  if (!env->is_private)
    return -1;
  ossl_pkey_ctx_ptr ctx = pk_ctx(env);
  size_t outlen = tolen;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(to), &outlen,
                    reinterpret_cast<const unsigned char *>(from), fromlen) <= 0) {
    crypto_openssl_log_errors(LOG_WARN, "generating RSA signature");
    return -1;
  }
  return int(outlen);
}

// What is signed is the bare 20-byte digest of from, which crypto_pk_public_checksig_digest
// expects to recover.
int crypto_pk_private_sign_digest(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                                  size_t fromlen)
{
  char digest[DIGEST_LEN];
  if (crypto_digest(digest, from, fromlen) < 0)
    return -1;
  int r = crypto_pk_private_sign(env, to, tolen, digest, DIGEST_LEN);
  memwipe(digest, 0, sizeof(digest));
  return r;
}

int crypto_pk_public_checksig_digest(crypto_pk_t *env, const char *data, size_t datalen,
                                     const char *sig, size_t siglen)
{
  zub_require(env);
  zub_require(data);
  zub_require(sig);
  zub_require(datalen < SIZE_T_CEILING);
  zub_require(siglen < SIZE_T_CEILING);
  char digest[DIGEST_LEN];
  if (crypto_digest(digest, data, datalen) < 0) {
    log_warn(LD_BUG, "couldn't compute digest");
    return -1;
  }
  // Recovery needs an output as long as the modulus, although a good signature yields only 20
  // bytes.
  const size_t buflen = crypto_pk_keysize(env);
  char *buf = static_cast<char *>(zub_malloc(buflen));
  int r = crypto_pk_public_checksig(env, buf, buflen, sig, siglen);
  int result = -1;
  // Also covers the -1 of a failed recovery. Checking the length first means that the comparison
  // reads only bytes that were recovered.
  if (r != DIGEST_LEN)
    log_warn(LD_CRYPTO, "Invalid signature");
  else if (!zub_memeq(buf, digest, DIGEST_LEN))
    log_warn(LD_CRYPTO, "Signature mismatched with digest.");
  else
    result = 0;
  zub_free(buf);
  return result;
}

// Encrypts a message of any length that the size checks allow. A short one is a single RSA block;
// otherwise the RSA block holds a fresh AES key and the start of the message, and the rest follows
// under AES. With a 128-byte key and an overhead of 42, 100 bytes are split into 70 and 30, giving
// 128 + 30 = 158 bytes.
int crypto_pk_obsolete_public_hybrid_encrypt(crypto_pk_t *env, char *to, size_t tolen,
                                             const char *from, size_t fromlen, int padding,
                                             int force)
{
  zub_require(env);
  zub_require(from);
  zub_require(to);
  zub_require(fromlen < SIZE_T_CEILING);
  const size_t overhead = crypto_get_rsa_padding_overhead(padding);
  const size_t pkeylen = crypto_pk_keysize(env);

  // force skips this shortcut, but the message must still be longer than the part that goes inside
  // the RSA block.
  if (!force && fromlen + overhead <= pkeylen)
    return crypto_pk_public_encrypt(env, to, tolen, from, fromlen, padding);

  // In the 100-byte example this asks for 100 + 42 + 16 = 158, exactly the length of the output.
  zub_require(tolen >= fromlen + overhead + CIPHER_KEY_LEN);
  zub_require(tolen >= pkeylen);
  // The AES part must not be empty, or its length would wrap below.
  const size_t rsa_msglen = pkeylen - overhead - CIPHER_KEY_LEN;
  if (zub_bug_if(fromlen <= rsa_msglen))
    return -1;

  char key[CIPHER_KEY_LEN];
  crypto_rand(key, sizeof(key));
  crypto_cipher_t *cipher = crypto_cipher_new(key);
  const size_t buflen = pkeylen - overhead;
  char *buf = static_cast<char *>(zub_malloc(buflen));
  // The block is the key followed by the first message bytes, which fills it to the most that the
  // padding allows.
  memcpy(buf, key, CIPHER_KEY_LEN);
  memcpy(buf + CIPHER_KEY_LEN, from, rsa_msglen);

  int result = -1;
  int outlen = crypto_pk_public_encrypt(env, to, tolen, buf, buflen, padding);
  // The AES part starts right after a full RSA block, since the decrypting side splits the input
  // at the key size.
  if (outlen == int(pkeylen)) {
    const size_t symlen = fromlen - rsa_msglen;
    zub_require(outlen+symlen < INT_MAX);
    crypto_cipher_encrypt(cipher, to + outlen, from + rsa_msglen, symlen);
    result = int(outlen + symlen);
  }
  // Holds both the AES key and the start of the message.
  memwipe(buf, 0, buflen);
  zub_free(buf);
  memwipe(key, 0, sizeof(key));
  crypto_cipher_free(cipher);
  return result;
}

// Reverses the hybrid encryption and returns the length of the message, or -1. The input length
// alone selects the form, so no marker is stored in the data.
int crypto_pk_obsolete_private_hybrid_decrypt(crypto_pk_t *env, char *to, size_t tolen,
                                              const char *from, size_t fromlen, int padding,
                                              int warnOnFailure)
{
  zub_require(env);
  zub_require(from);
  zub_require(to);
  zub_require(fromlen < SIZE_T_CEILING);
  const size_t pkeylen = crypto_pk_keysize(env);

  // Input no longer than one RSA block has no AES part. On this path to must have room for a whole
  // modulus, even for a short message.
  if (fromlen <= pkeylen)
    return crypto_pk_private_decrypt(env, to, tolen, from, fromlen, padding, warnOnFailure);

  char *buf = static_cast<char *>(zub_malloc(pkeylen));
  crypto_cipher_t *cipher = nullptr;
  int result = -1;
  // Only the first pkeylen bytes are the RSA block. For the 158-byte example it yields 86 bytes:
  // 16 of key and 70 of message.
  int outlen = crypto_pk_private_decrypt(env, buf, pkeylen, from, pkeylen, padding,
                                         warnOnFailure);
  if (outlen < 0) {
    log_fn(warnOnFailure ? LOG_WARN : LOG_DEBUG, LD_CRYPTO, "Error decrypting public-key data");
  } else if (outlen < CIPHER_KEY_LEN) {
    log_fn(warnOnFailure ? LOG_WARN : LOG_INFO, LD_CRYPTO, "No room for a symmetric key");
  } else {
    // Both terms are bounded by the input, so the sum cannot wrap; the room
    // test must come before anything is written.
    const size_t plainlen = size_t(outlen) - CIPHER_KEY_LEN;
    const size_t symlen = fromlen - pkeylen;
    // Subtracting after the first test avoids a sum that could overflow. The 158-byte example
    // needs tolen of at least 70 + 30 = 100.
    if (tolen < plainlen || tolen - plainlen < symlen) {
      log_fn(warnOnFailure ? LOG_WARN : LOG_INFO, LD_CRYPTO,
             "No room for the decrypted public-key data");
    } else {
      zub_require(plainlen + symlen < INT_MAX);
      // The cipher takes its key from the first bytes of buf, and the message starts right behind
      // them.
      cipher = crypto_cipher_new(buf);
      memcpy(to, buf + CIPHER_KEY_LEN, plainlen);
      crypto_cipher_decrypt(cipher, to + plainlen, from + pkeylen, symlen);
      result = int(plainlen + symlen);
    }
  }
  // Wiped on the failure paths too, since buf may hold the AES key and part of the message.
  memwipe(buf, 0, pkeylen);
  zub_free(buf);
  crypto_cipher_free(cipher);
  return result;
}
