// RSA-1024 signatures and DH-1024 key generation and agreement beside the
// same operations called straight through the library: each pair is
// reported as a ratio, ours over the library's.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"

namespace {

// The RSA half shares one key pair and one signature, kept in globals that setup_rsa() fills on
// first use and that live until the process ends. Both sides of a pair therefore work on the same
// key and digest. The DH half has no shared key pairs: the direct variants draw theirs from
// lib_keygen(), which takes its parameters from the one group lib_group() builds. Contexts that
// can be reused are prepared before the loop, while objects a real operation would create anew are
// made and freed inside it. main() must bring up logging and the crypto layer before any of this
// runs.
crypto_pk_t *g_key = nullptr;
// Signatures are checked with a peer's public key.
crypto_pk_t *g_pub = nullptr;
EVP_PKEY *g_evp_key = nullptr;
EVP_PKEY *g_evp_pub = nullptr;
// Nineteen characters and the NUL make exactly the 20 bytes of a SHA-1 digest.
char g_digest[20] = "0123456789abcdefghi";
// 1024 bits of modulus give a signature of 128 bytes.
char g_sig[128];

// Called at the top of each RSA benchmark, so any one of them can be run alone through a filter;
// the key test makes later calls return at once. A failure aborts, as there would be nothing
// meaningful to time.
void setup_rsa()
{
  if (g_key)
    return;
  g_key = crypto_pk_new();
  if (crypto_pk_generate_key(g_key) < 0)
    abort();
  // The flag chooses what is handed out: 1 for the key that signs, 0 for the one that only checks
  // signatures.
  g_evp_key = crypto_pk_get_openssl_evp_pkey_(g_key, 1);
  g_evp_pub = crypto_pk_get_openssl_evp_pkey_(g_key, 0);
  g_pub = crypto_new_pk_from_openssl_evp_pkey_(crypto_pk_get_openssl_evp_pkey_(g_key, 0));
  // Made once here, for both verify benchmarks to check. The return value is the signature's
  // length.
  if (crypto_pk_private_sign(g_key, g_sig, sizeof(g_sig), g_digest, 20) != 128)
    abort();
}

void BM_rsa1024_sign_zub(benchmark::State &state)
{
  setup_rsa();
  char sig[128];
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_pk_private_sign(g_key, sig, sizeof(sig), g_digest, 20));
}

void BM_rsa1024_sign_lib(benchmark::State &state)
{
  setup_rsa();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_evp_key, nullptr);
  EVP_PKEY_sign_init(ctx);
  // With no signature digest set on the context, the 20 bytes are padded and signed as they stand,
  // with no algorithm identifier put before them.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char sig[128];
  for (auto _ : state) {
    // EVP_PKEY_sign() reads len as the room in sig and overwrites it with the length written, so
    // it is set again for each pass.
    size_t len = sizeof(sig);
    benchmark::DoNotOptimize(EVP_PKEY_sign(
        ctx, sig, &len, reinterpret_cast<const unsigned char *>(g_digest), 20));
  }
  EVP_PKEY_CTX_free(ctx);
}

void BM_rsa1024_verify_zub(benchmark::State &state)
{
  setup_rsa();
  char out[128];
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_pk_public_checksig(g_pub, out, sizeof(out), g_sig, 128));
}

void BM_rsa1024_verify_lib(benchmark::State &state)
{
  setup_rsa();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_evp_pub, nullptr);
  // Recovery writes the signed bytes to out instead of comparing them with an expected digest, so
  // this side also takes only a signature and an output buffer.
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char out[128];
  for (auto _ : state) {
    // Must be reset every pass: a successful recovery leaves 20 here, the digest's length, not the
    // buffer's 128.
    size_t len = sizeof(out);
    benchmark::DoNotOptimize(EVP_PKEY_verify_recover(
        ctx, out, &len, reinterpret_cast<const unsigned char *>(g_sig), 128));
  }
  EVP_PKEY_CTX_free(ctx);
}

// The circuit group as the library's own key, for the direct variants.
EVP_PKEY *lib_group()
{
  // The static is initialised by the first call and shared by all later ones. Callers borrow the
  // pointer and must not free it.
  static EVP_PKEY *group = [] {
    // BN_hex2bn() allocates p because it is null, but BN_set_word() needs a number that already
    // exists, hence BN_new() for g.
    BIGNUM *p = nullptr, *g = BN_new();
    BN_hex2bn(&p,
              "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B2251"
              "4A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C"
              "42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFF"
              "FFFFFFFFFF");
    BN_set_word(g, 2);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    // The builder keeps only pointers to p and g until this call copies their values, so neither
    // may be freed before it.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // Only the domain parameters are imported. The result holds no key pair and serves as the
    // template for key generation and as the source of p and g.
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    return pkey;
  }();
  return group;
}

// Returns a new key that the caller must free.
EVP_PKEY *lib_keygen()
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, lib_group(), nullptr);
  // Limits the private exponent to 320 bits, which makes the exponentiation much shorter than one
  // with a full 1024-bit exponent.
  int priv_len = 320;
  OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len), OSSL_PARAM_END};
  EVP_PKEY *key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  // The length has to be set between the init call, which selects the operation, and the
  // generation that uses it.
  EVP_PKEY_CTX_set_params(ctx, params);
  EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void BM_dh1024_keygen_zub(benchmark::State &state)
{
  for (auto _ : state) {
    // Allocation and release are timed too, as they are in the direct variant, which makes a
    // context and a key in each pass.
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
    benchmark::DoNotOptimize(crypto_dh_generate_public(dh));
    crypto_dh_free(dh);
  }
}

void BM_dh1024_keygen_lib(benchmark::State &state)
{
  for (auto _ : state) {
    EVP_PKEY *key = lib_keygen();
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}

void BM_dh1024_agree_zub(benchmark::State &state)
{
  crypto_dh_t *a = crypto_dh_new(DH_TYPE_CIRCUIT), *b = crypto_dh_new(DH_TYPE_CIRCUIT);
  char pub[DH1024_KEY_LEN];
  // Only a is generated explicitly; for b, crypto_dh_get_public() alone is relied on to yield a
  // public value. After this b is no longer used, just its bytes in pub.
  if (crypto_dh_generate_public(a) < 0 || crypto_dh_get_public(b, pub, sizeof(pub)) < 0)
    abort();
  unsigned char secret[DH1024_KEY_LEN];
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto_dh_handshake(LOG_WARN, a, pub, sizeof(pub), secret, sizeof(secret)));
  crypto_dh_free(a);
  crypto_dh_free(b);
}

// From the peer's bytes, as a handshake must: the peer key is built each time.
void BM_dh1024_agree_lib(benchmark::State &state)
{
  EVP_PKEY *a = lib_keygen(), *b = lib_keygen();
  unsigned char pub[DH1024_KEY_LEN];
  BIGNUM *bpub = nullptr;
  EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_PUB_KEY, &bpub);
  // Pads with leading zeros to the full width. A public value that happens to be a byte short
  // would otherwise leave the end of pub unset and be read back wrongly.
  BN_bn2binpad(bpub, pub, sizeof(pub));
  BIGNUM *p = nullptr, *g = nullptr;
  // These are copies owned by this function. The group is the same for every peer, so they are
  // fetched outside the loop, and only y is rebuilt from bytes.
  EVP_PKEY_get_bn_param(lib_group(), OSSL_PKEY_PARAM_FFC_P, &p);
  EVP_PKEY_get_bn_param(lib_group(), OSSL_PKEY_PARAM_FFC_G, &g);
  unsigned char secret[DH1024_KEY_LEN];
  for (auto _ : state) {
    BIGNUM *y = BN_bin2bn(pub, sizeof(pub), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *peer = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    // Imports the parameters together with the public value; the peer has no private part.
    EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(a, nullptr);
    size_t len = sizeof(secret);
    EVP_PKEY_derive_init(ctx);
    // This also validates the peer's public key, so the check is part of the measured time.
    EVP_PKEY_derive_set_peer(ctx, peer);
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, secret, &len));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(y);
  }
  BN_free(p);
  BN_free(g);
  BN_free(bpub);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

// Five repetitions with only the aggregates reported, so one disturbed run does not decide a
// ratio.
BENCHMARK(BM_rsa1024_sign_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_rsa1024_sign_lib)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_rsa1024_verify_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_rsa1024_verify_lib)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_dh1024_keygen_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_dh1024_keygen_lib)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_dh1024_agree_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_dh1024_agree_lib)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
  init_logging(1);
  // Has to succeed before the first benchmark generates a key; on failure the process exits with 1
  // and measures nothing.
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_rsa1024_sign_zub", "BM_rsa1024_sign_lib"},
                                        {"BM_rsa1024_verify_zub", "BM_rsa1024_verify_lib"},
                                        {"BM_dh1024_keygen_zub", "BM_dh1024_keygen_lib"},
                                        {"BM_dh1024_agree_zub", "BM_dh1024_agree_lib"},
                                    });
}
