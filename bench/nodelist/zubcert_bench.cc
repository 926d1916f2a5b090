// Certificate checks beside the signature verifications they cannot avoid:
// parsing and checking an Ed25519 certificate against one libsodium
// verification of the same bytes, and a cross-certificate check against the
// RSA public-key operation on its signature.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "support/bench_ratio.h"
#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"

namespace {

// One fixed time serves as creation time and as checking time, so the 30-day certificate passes on
// whatever day the benchmark runs.
constexpr time_t NOW = 1767225600;

// The keys and certificates that the benchmarks share. The signer certifies the subject's key, and
// the RSA key signs the same subject key in the cross-certificate. Any failure aborts, since
// nothing could be measured without them.
struct Fixture {
  ed25519_keypair_t signer, subject;
  zub_cert_t *cert = nullptr;
  crypto_pk_t *rsa = nullptr;
  std::vector<uint8_t> crosscert;
  Fixture()
  {
    if (ed25519_keypair_generate(&signer, 0) < 0 || ed25519_keypair_generate(&subject, 0) < 0)
      abort();
    // The signing key has to travel inside the certificate, because BM_cert_parse_check passes a
    // null key to the signature check.
    cert = zub_cert_create(&signer, CERT_TYPE_ID_SIGNING, &subject.pubkey, NOW, 86400 * 30,
                           CERT_FLAG_INCLUDE_SIGNING_KEY);
    rsa = crypto_pk_new();
    if (!cert || crypto_pk_generate_key(rsa) < 0)
      abort();
    uint8_t *cc = nullptr;
    ssize_t n = zub_make_rsa_ed25519_crosscert(&subject.pubkey, rsa, NOW + 86400, &cc);
    if (n <= 0)
      abort();
    crosscert.assign(cc, cc + n);
    zub_free(cc);
  }
};

Fixture &fixture()
{
  // Built on the first call, which comes from a benchmark body and so after main has initialized
  // both crypto libraries. Each benchmark calls this ahead of its loop, which keeps key generation
  // out of the timing.
  static Fixture f;
  return f;
}

void BM_cert_parse_check(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state) {
    zub_cert_t *c = zub_cert_parse(f.cert->encoded, f.cert->encoded_len);
    if (!c || zub_cert_checksig(c, nullptr, NOW) < 0)
      state.SkipWithError("check failed");
    zub_cert_free(c);
  }
}

void BM_sodium_verify(benchmark::State &state)
{
  Fixture &f = fixture();
  // The signature is the last 64 bytes, and what it signs is everything before it.
  const size_t n = f.cert->encoded_len - 64;
  for (auto _ : state) {
    int r = crypto_sign_verify_detached(f.cert->encoded + n, f.cert->encoded, n,
                                        f.signer.pubkey.pubkey);
    benchmark::DoNotOptimize(r);
  }
}

void BM_crosscert_check(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state) {
    if (rsa_ed25519_crosscert_check(f.crosscert.data(), f.crosscert.size(), f.rsa,
                                    &f.subject.pubkey, NOW) != 0)
      state.SkipWithError("check failed");
  }
}

void BM_rsa_public_op(benchmark::State &state)
{
  Fixture &f = fixture();
  char out[128];
  for (auto _ : state) {
    // Reads bytes 37 to 164 of the cross-certificate, where its 128-byte signature lies. A key of
    // another size would need other lengths here and in the output buffer.
    int r = crypto_pk_public_checksig(f.rsa, out, sizeof(out),
                                      reinterpret_cast<const char *>(f.crosscert.data() + 37),
                                      128);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_cert_parse_check);
BENCHMARK(BM_sodium_verify);
BENCHMARK(BM_crosscert_check);
BENCHMARK(BM_rsa_public_op);

}  // namespace

int main(int argc, char **argv)
{
  log_global_min_severity_ = LOG_ERR;
  // Both libraries must be ready before the first benchmark builds the fixture.
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_cert_parse_check", "BM_sodium_verify"},
                                        {"BM_crosscert_check", "BM_rsa_public_op"},
                                    });
}
