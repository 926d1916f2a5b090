// Passphrase-to-key derivation beside the hashing it cannot avoid: the
// RFC 2440 form must put its 65536 counted bytes through SHA-1, however short
// the passphrase that is repeated to fill them.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "lib/crypt_ops/crypto_s2k.h"
#include "support/bench_ratio.h"

namespace {

// Both passphrase benchmarks go through one helper that derives a 20-byte key with this fixed salt
// and count, and differ only in the secret they pass. main() sets each against the same single
// SHA-1 run over a ready-made buffer.
const char kSpec[S2K_RFC2440_SPECIFIER_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 96};

void s2k_rfc2440(benchmark::State &state, const char *secret)
{
  char key[20];
  for (auto _ : state) {
    secret_to_key_rfc2440(key, sizeof(key), secret, strlen(secret), kSpec);
    benchmark::DoNotOptimize(key);
  }
  // The specifier's last byte, 96 or 0x60, encodes the count: (16 + 0) << (6 + 6) = 65536.
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}

void BM_s2k_rfc2440_short_zub(benchmark::State &state)
{
  // With the 8-byte salt the repeated unit is 10 bytes, so it is laid down over 6553 times.
  s2k_rfc2440(state, "pw");
}

void BM_s2k_rfc2440_typical_zub(benchmark::State &state)
{
  // Thirty characters and the salt make a 38-byte unit, repeated about 1724 times.
  s2k_rfc2440(state, "a passphrase of typical length");
}

void BM_sha1_65536_lib(benchmark::State &state)
{
  std::vector<unsigned char> buf(65536, 'x');
  unsigned char d[20];
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), d, nullptr, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}

BENCHMARK(BM_s2k_rfc2440_short_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_s2k_rfc2440_typical_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha1_65536_lib)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_s2k_rfc2440_short_zub", "BM_sha1_65536_lib"},
                                        {"BM_s2k_rfc2440_typical_zub", "BM_sha1_65536_lib"},
                                    });
}
