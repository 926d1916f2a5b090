// DH_check is the one call that reports each finding of the group check
// separately, which the generator-2 exception below needs.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/crypt_ops/crypto_dh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <climits>
#include <cstring>

#include "lib/crypt_ops/crypto_dh_internal.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_ossl.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// Runs finite-field Diffie-Hellman on two fixed 1024-bit groups, with OpenSSL doing the
// arithmetic. crypto_dh_init_openssl checks and publishes the process-wide primes, generator and
// group keys; a handle then borrows a prime and holds one counted reference to a library key. That
// key starts as the bare group and is replaced by a key pair in crypto_dh_generate_public, which
// crypto_dh_get_public calls on demand. crypto_dh_handshake needs the pair to exist already and
// range-checks the peer's value before deriving, and crypto_dh_compute_secret expands the result
// into key material.
struct crypto_dh_t {
  // The group's prime: one of the process-wide parameters.
  const BIGNUM *p;
  // The group alone until a key is made, then our key pair. Shared by
  // reference between duplicates.
  EVP_PKEY *pkey;
  // Must change together with pkey: get_pub and crypto_dh_handshake rely on it to tell a bare
  // group from a usable key pair.
  bool has_key;
};

namespace {

// RFC 2409, section 6.2: 2^1024 - 2^960 - 1 + 2^64 * ([2^894 pi] + 129093).
constexpr char kOakleyPrime2[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
    "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
    "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";
constexpr char kTlsPrime[] =
    "D67DE440CBBBDC1936D693D34AFD0AD50C84D239A45F520BB88174CB98BCE951849F912E639C72FB"
    "13B4B4D7177E16D55AC179BA420B2A29FE324A467A635E81FF5901377BEDDCFD33168A461AAD3B72"
    "DAE8860078045B07A7DBCA7874087D1510EA9FCC9DDD330507DD62DB88AEAA747DE0F4D6E2BD68B0"
    "E7393E0F24218EB3";

// The two primes and the generator are set together at the end of initialisation and cleared
// together, so they are either all null or all usable. Handles point straight at the primes
// without owning them.
BIGNUM *dh_param_p = nullptr;
BIGNUM *dh_param_p_tls = nullptr;
BIGNUM *dh_param_g = nullptr;
// The two groups as library keys, made once and shared by every handle.
EVP_PKEY *dh_group_circuit = nullptr;
// Freeing a group key here drops only the process's own reference; the library key lives on until
// the last holder lets go.
EVP_PKEY *dh_group_tls = nullptr;

using ossl_param_bld_ptr =
    std::unique_ptr<OSSL_PARAM_BLD, ossl_deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ossl_params_ptr = std::unique_ptr<OSSL_PARAM, ossl_deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A library DH key from the group and, when given, a key pair.
EVP_PKEY *dh_pkey_from(const BIGNUM *p, const BIGNUM *g, const BIGNUM *priv, const BIGNUM *pub)
{
  ossl_param_bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
      !OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, DH_PRIVATE_KEY_BITS) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) ||
      (pub && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub)))
    return nullptr;
  // The numbers are copied at this step, so the caller keeps ownership of everything it passed in.
  ossl_params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *pkey = nullptr;
  // The selection decides what the library imports: no halves give a bare group, the public half
  // alone gives a peer's key, and both give a key pair. A private half without a public one would
  // select the group only, so a caller with a private exponent computes the public value first.
  const int selection = pub ? (priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY)
                            : EVP_PKEY_KEY_PARAMETERS;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0)
    return nullptr;
  return pkey;
}

const BIGNUM *group_prime(int dh_type)
{
  return dh_type == DH_TYPE_TLS ? dh_param_p_tls : dh_param_p;
}

// Our public value, or null.
BIGNUM *get_pub(const crypto_dh_t *dh)
{
  // Starting from null makes the library allocate the number, so the caller owns the result and
  // must free it.
  BIGNUM *pub = nullptr;
  if (!dh->has_key || EVP_PKEY_get_bn_param(dh->pkey, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1)
    return nullptr;
  return pub;
}

crypto_dh_t *dh_new_sharing(const BIGNUM *p, EVP_PKEY *pkey, bool has_key)
{
  auto *dh = zub_new_zero<crypto_dh_t>();
  // The new handle takes its own reference, which crypto_dh_free_ or a later key generation gives
  // back. Without it, freeing one handle would pull the key from under the others.
  zub_require(EVP_PKEY_up_ref(pkey) == 1);
  dh->p = p;
  dh->pkey = pkey;
  dh->has_key = has_key;
  return dh;
}

}  // namespace

BIGNUM *bignum_from_hex(const char *hex)
{
  BIGNUM *bn = nullptr;
  // BN_hex2bn returns how many digits it read, so zero means that nothing was parsed.
  zub_require(BN_hex2bn(&bn, hex) > 0 && bn);
  return bn;
}

// Works on copies of p and g, because a DH object takes ownership of the numbers it is given. Any
// finding left in codes, or any failure to run the check, gives -1.
int crypto_validate_dh_params(const BIGNUM *p, const BIGNUM *g)
{
  DH *dh = DH_new();
  BIGNUM *dp = BN_dup(p), *dg = BN_dup(g);
  int codes = 0;
  int r = -1;
  if (dh && dp && dg && DH_set0_pqg(dh, dp, nullptr, dg) == 1) {
    // The DH object owns both copies now; clearing the pointers keeps the BN_free calls below from
    // freeing them a second time.
    dp = dg = nullptr;
    if (DH_check(dh, &codes) == 1) {
      // Generator 2 suits a safe prime that is 11 or 23 modulo 24; the
      // library accepts only the first.
      if ((codes & DH_NOT_SUITABLE_GENERATOR) && BN_is_word(g, 2)) {
        // For p = 47 the remainder is 23, so the generator finding is dropped. Only that one bit
        // is cleared, so a p that is not a safe prime still fails.
        BN_ULONG m = BN_mod_word(p, 24);
        if (m == 11 || m == 23)
          codes &= ~DH_NOT_SUITABLE_GENERATOR;
      }
      r = codes == 0 ? 0 : -1;
    }
  }
  BN_free(dp);
  BN_free(dg);
  DH_free(dh);
  // Leaves no stale entries in the error queue, which a later crypto_openssl_log_errors would
  // report against an unrelated operation.
  ERR_clear_error();
  return r;
}

EVP_PKEY *new_openssl_dh_from_params(const BIGNUM *p, const BIGNUM *g)
{
  EVP_PKEY *pkey = dh_pkey_from(p, g, nullptr, nullptr);
  if (!pkey)
    crypto_openssl_log_errors(LOG_WARN, "creating DH object");
  return pkey;
}

void crypto_dh_init_openssl(void)
{
  if (dh_param_p && dh_param_g && dh_param_p_tls)
    return;
  // A half-initialised state is fatal, since carrying on would overwrite and leak the parameters
  // already set.
  zub_require(dh_param_p == nullptr && dh_param_g == nullptr && dh_param_p_tls == nullptr);

  BIGNUM *g = BN_new();
  zub_require(g);
  zub_require(BN_set_word(g, 2));
  BIGNUM *p = bignum_from_hex(kOakleyPrime2);
  BIGNUM *p_tls = bignum_from_hex(kTlsPrime);
  // Both groups are checked before anything is published, so no handle can be made on a group that
  // failed.
  zub_require(0 == crypto_validate_dh_params(p, g));
  zub_require(0 == crypto_validate_dh_params(p_tls, g));
  dh_group_circuit = new_openssl_dh_from_params(p, g);
  dh_group_tls = new_openssl_dh_from_params(p_tls, g);
  zub_require(dh_group_circuit && dh_group_tls);
  dh_param_p = p;
  dh_param_p_tls = p_tls;
  dh_param_g = g;
}

void crypto_dh_free_all_openssl(void)
{
  BN_clear_free(dh_param_p);
  BN_clear_free(dh_param_p_tls);
  BN_clear_free(dh_param_g);
  EVP_PKEY_free(dh_group_circuit);
  EVP_PKEY_free(dh_group_tls);
  dh_param_p = dh_param_p_tls = dh_param_g = nullptr;
  dh_group_circuit = dh_group_tls = nullptr;
}

void crypto_dh_init(void)
{
  crypto_dh_init_openssl();
}

void crypto_dh_free_all(void)
{
  crypto_dh_free_all_openssl();
}

crypto_dh_t *crypto_dh_new(int dh_type)
{
  // The type is checked here because group_prime and the choice below treat whatever is not
  // DH_TYPE_TLS as the circuit group, which rendezvous handles share.
  zub_require(dh_type == DH_TYPE_CIRCUIT || dh_type == DH_TYPE_TLS || dh_type == DH_TYPE_REND);
  if (!dh_param_p)
    crypto_dh_init();
  EVP_PKEY *group = dh_type == DH_TYPE_TLS ? dh_group_tls : dh_group_circuit;
  return dh_new_sharing(group_prime(dh_type), group, false);
}

EVP_PKEY *crypto_dh_new_openssl_tls(void)
{
  if (!dh_param_p)
    crypto_dh_init();
  // Builds a separate key instead of lending dh_group_tls, so what the caller does with it leaves
  // the shared group alone.
  return new_openssl_dh_from_params(dh_param_p_tls, dh_param_g);
}

// The duplicate shares the key only as it stands now: if either handle generates a new key later,
// the other keeps the old one.
crypto_dh_t *crypto_dh_dup(const crypto_dh_t *dh)
{
  zub_require(dh);
  zub_require(dh->pkey);
  return dh_new_sharing(dh->p, dh->pkey, dh->has_key);
}

int crypto_dh_get_bytes(crypto_dh_t *dh)
{
  zub_require(dh);
  return BN_num_bytes(dh->p);
}

// Generates from whatever pkey holds, a bare group or an earlier pair, since both carry the group.
// On a library failure the handle keeps its previous key.
int crypto_dh_generate_public(crypto_dh_t *dh)
{
  zub_require(dh);
  for (;;) {
    // The private length must be given to the key generation itself: the
    // library ignores the one stored with the group.
    ossl_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->pkey, nullptr));
    EVP_PKEY *key = nullptr;
    int priv_len = DH_PRIVATE_KEY_BITS;
    OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len),
                           OSSL_PARAM_END};
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0) {
      EVP_PKEY_free(key);
      crypto_openssl_log_errors(LOG_WARN, "generating DH key");
      return -1;
    }
    // Drops only this handle's reference, so duplicates and the shared group key are unaffected.
    EVP_PKEY_free(dh->pkey);
    dh->pkey = key;
    dh->has_key = true;
    ossl_bn_ptr pub(get_pub(dh));
    // Our own value must pass the same range check that a peer applies to it; a value that fails
    // it, or cannot be read, leads to another round.
    if (pub && zub_check_dh_key(LOG_WARN, pub.get(), dh->p) == 0)
      return 0;
    log_warn(LD_CRYPTO,
             "Weird! Our own DH key was invalid.  I guess once-in-the-universe chances "
             "really do happen.  Trying again.");
  }
}

int crypto_dh_get_public(crypto_dh_t *dh, char *pubkey, size_t pubkey_len)
{
  zub_require(dh);
  if (!dh->has_key && crypto_dh_generate_public(dh) < 0)
    return -1;
  ossl_bn_ptr pub(get_pub(dh));
  if (!pub)
    return -1;
  // This is the minimal length, which is shorter than the group size when the value has leading
  // zero bytes. A 127-byte value in a 128-byte buffer is written from offset 1, after one zero
  // byte.
  const size_t n = BN_num_bytes(pub.get());
  if (pubkey_len < n) {
    log_warn(LD_CRYPTO, "Weird! pubkey_len (%d) was smaller than DH1024_KEY_LEN (%d)",
             int(pubkey_len), int(n));
    return -1;
  }
  memset(pubkey, 0, pubkey_len);
  BN_bn2bin(pub.get(), reinterpret_cast<unsigned char *>(pubkey + (pubkey_len - n)));
  return 0;
}

// Refuses 0, 1, p-1 and everything from p upwards, whose powers would confine the shared value to
// a few predictable ones or are not reduced group elements. With p = 23, the values 2 to 21 pass
// and 22 is refused.
int zub_check_dh_key(int severity, const BIGNUM *bn, const BIGNUM *p)
{
  zub_require(bn);
  zub_require(p);
  ossl_bn_ptr x(BN_new());
  zub_require(x);
  zub_require(BN_set_word(x.get(), 1));
  bool ok = true;
  if (BN_cmp(bn, x.get()) <= 0) {
    log_fn(severity, LD_CRYPTO, "DH key must be at least 2.");
    ok = false;
  } else {
    zub_require(BN_copy(x.get(), p));
    zub_require(BN_sub_word(x.get(), 1));
    if (BN_cmp(bn, x.get()) >= 0) {
      log_fn(severity, LD_CRYPTO, "DH key must be at most p-2.");
      ok = false;
    }
  }
  if (ok)
    return 0;
  char *hex = BN_bn2hex(bn);
  log_fn(severity, LD_CRYPTO, "Rejecting insecure DH key [%s]", hex ? hex : "?");
  OPENSSL_free(hex);
  return -1;
}

ssize_t crypto_dh_handshake(int severity, crypto_dh_t *dh, const char *pubkey, size_t pubkey_len,
                            unsigned char *secret_out, size_t secret_bytes_out)
{
  zub_require(dh);
  // With 20-byte digests, 5119 / 20 is 255 and passes, while 5120 / 20 is 256 and stops the
  // process.
  zub_require(secret_bytes_out/DIGEST_LEN <= 255);
  // The length is narrowed to int for BN_bin2bn below.
  zub_require(pubkey_len < INT_MAX);
  if (zub_bug_if(secret_bytes_out < size_t(crypto_dh_get_bytes(dh))))
    return -1;
  if (zub_bug_if(!dh->has_key))
    return -1;

  ssize_t result = -1;
  // Leading zero bytes do not change the number, so a padded public value is read correctly. An
  // empty one becomes 0, which the range check refuses.
  ossl_bn_clear_ptr peer(
      BN_bin2bn(reinterpret_cast<const unsigned char *>(pubkey), int(pubkey_len), nullptr));
  if (!peer) {
    crypto_openssl_log_errors(LOG_WARN, "completing DH handshake");
    return -1;
  }
  if (zub_check_dh_key(severity, peer.get(), dh->p) < 0) {
    log_fn(severity, LD_CRYPTO, "Rejected invalid g^x");
  } else {
    ossl_pkey_ptr peer_key(dh_pkey_from(dh->p, dh_param_g, nullptr, peer.get()));
    ossl_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->pkey, nullptr));
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t len = secret_bytes_out;
    // Without padding the library gives the value's minimal encoding.
    if (peer_key && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
        EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) > 0 &&
        EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) > 0 &&
        EVP_PKEY_derive(ctx.get(), secret_out, &len) > 0) {
      result = ssize_t(len);
    } else {
      log_warn(LD_CRYPTO, "DH_compute_key() failed.");
    }
  }
  // Reached after a refusal, a failure or a success, so the library's error queue is drained in
  // each case.
  crypto_openssl_log_errors(LOG_WARN, "completing DH handshake");
  return result;
}

ssize_t crypto_dh_compute_secret(int severity, crypto_dh_t *dh, const char *pubkey,
                                 size_t pubkey_len, char *secret_out, size_t secret_bytes_out)
{
  zub_require(secret_bytes_out/DIGEST_LEN <= 255);
  // The group size is what crypto_dh_handshake demands of its buffer, however few bytes the caller
  // wants in the end.
  const size_t tmp_len = crypto_dh_get_bytes(dh);
  auto *tmp = static_cast<unsigned char *>(zub_malloc(tmp_len));
  ssize_t result = -1;
  ssize_t n = crypto_dh_handshake(severity, dh, pubkey, pubkey_len, tmp, tmp_len);
  // Only the n bytes produced are expanded, not the whole buffer. Both sides must feed in the same
  // minimal form, or a shared value with a leading zero byte would give them different keys.
  if (n >= 0 && crypto_expand_key_material_TAP(tmp, size_t(n),
                                               reinterpret_cast<uint8_t *>(secret_out),
                                               secret_bytes_out) == 0)
    result = ssize_t(secret_bytes_out);
  // The raw shared value is wiped on failure too, before the memory is returned.
  memwipe(tmp, 0, tmp_len);
  zub_free(tmp);
  return result;
}

void crypto_dh_free_(crypto_dh_t *dh)
{
  if (!dh)
    return;
  zub_require(dh->pkey);
  EVP_PKEY_free(dh->pkey);
  zub_free(dh);
}

crypto_dh_t *crypto_dh_new_with_private_(int dh_type, const BIGNUM *x)
{
  crypto_dh_t *dh = crypto_dh_new(dh_type);
  ossl_bn_ptr pub(BN_new());
  BN_CTX *bnctx = BN_CTX_new();
  zub_require(pub && bnctx);
  // The library key needs both halves, so the public one is computed as g^x mod p: with g = 2, x =
  // 5 and p = 23 it is 32 mod 23 = 9.
  zub_require(BN_mod_exp(pub.get(), dh_param_g, x, dh->p, bnctx));
  BN_CTX_free(bnctx);
  EVP_PKEY *key = dh_pkey_from(dh->p, dh_param_g, x, pub.get());
  zub_require(key);
  // Gives back the reference to the shared group that crypto_dh_new took.
  EVP_PKEY_free(dh->pkey);
  dh->pkey = key;
  dh->has_key = true;
  return dh;
}

int crypto_dh_private_bits_(const crypto_dh_t *dh)
{
  zub_require(dh && dh->has_key);
  BIGNUM *x = nullptr;
  zub_require(EVP_PKEY_get_bn_param(dh->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &x) == 1);
  int bits = BN_num_bits(x);
  // This is a copy of the private exponent, hence the clearing free.
  BN_clear_free(x);
  return bits;
}
