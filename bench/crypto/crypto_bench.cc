// Per-cell crypto beside the raw library calls on the same 509 bytes: each
// pair is reported as a ratio, ours over the library's.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_ratio.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"

namespace {

// Every benchmark makes its cipher or digest state once, before the timed loop, then pushes the
// same 509-byte buffer through it without a reset, so the loop times a long-running stream and not
// the set-up. Functions come in twins that differ in the calls they make, and both of a pair start
// from the same cell contents. The registrations repeat each function and keep the aggregates, and
// main() names the twins to be divided.
constexpr size_t kCell = 509;
// Thirty-one characters and the terminating NUL fill the 32 bytes; the EVP side, being AES-128,
// reads just the first 16.
const char kKey[32] = "0123456789abcdef0123456789abcde";

void BM_aes128ctr_cell_zub(benchmark::State &state)
{
  crypto_cipher_t *c = crypto_cipher_new(kKey);
  char cell[kCell] = {0};
  for (auto _ : state) {
    // Each pass encrypts the previous pass's output, with the key stream running on. As 509 is 31
    // * 16 + 13, the first cell ends 13 bytes into a block and the next begins with the 3
    // key-stream bytes left over.
    crypto_cipher_crypt_inplace(c, cell, kCell);
    benchmark::ClobberMemory();
  }
  crypto_cipher_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCell);
}

void BM_aes128ctr_cell_evp(benchmark::State &state)
{
  // Fetched once outside the loop, so the provider lookup is not charged to the cells.
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {0};
  EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char *>(kKey), iv, nullptr);
  unsigned char cell[kCell] = {0};
  for (auto _ : state) {
    int outl;
    // Input and output may be the same buffer. CTR is a stream mode, so all 509 bytes come out at
    // once and no final call is needed.
    EVP_EncryptUpdate(ctx, cell, &outl, cell, int(kCell));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCell);
}

void BM_sha1_running_cell_zub(benchmark::State &state)
{
  crypto_digest_t *d = crypto_digest_new();
  char cell[kCell] = {1};
  for (auto _ : state) {
    // SHA-1 works on 64-byte blocks and 509 is 7 * 64 + 61, so a cell usually leaves a partial
    // block for the next one to complete; that buffering is part of the cost.
    crypto_digest_add_bytes(d, cell, kCell);
    benchmark::ClobberMemory();
  }
  crypto_digest_free(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCell);
}

void BM_sha1_running_cell_lib(benchmark::State &state)
{
  // A plain struct on the stack, with nothing to free afterwards.
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  char cell[kCell] = {1};
  for (auto _ : state) {
    SHA1_Update(&ctx, cell, kCell);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCell);
}

// What the relay-cell check does per cell: absorb, then read 4 bytes of the
// running value.
void BM_sha1_cell_and_read_zub(benchmark::State &state)
{
  crypto_digest_t *d = crypto_digest_new();
  char cell[kCell] = {1};
  char out[4];
  for (auto _ : state) {
    crypto_digest_add_bytes(d, cell, kCell);
    // The digest must stay open after the read, since the next pass adds to the same object.
    crypto_digest_get_digest(d, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  crypto_digest_free(d);
}

void BM_sha1_cell_and_read_lib(benchmark::State &state)
{
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  char cell[kCell] = {1};
  unsigned char out[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1_Update(&ctx, cell, kCell);
    // SHA1_Final() ends the state it is given, so a copy is finished and ctx goes on absorbing
    // cells.
    SHA_CTX tmp = ctx;
    SHA1_Final(out, &tmp);
    benchmark::DoNotOptimize(out);
  }
}

// Our own Keccak beside OpenSSL's, for the end-to-end onion-service hop.
void BM_sha3_256_running_cell_zub(benchmark::State &state)
{
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA3_256);
  char cell[kCell] = {1};
  for (auto _ : state) {
    crypto_digest_add_bytes(d, cell, kCell);
    benchmark::ClobberMemory();
  }
  crypto_digest_free(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCell);
}

void BM_sha3_256_running_cell_lib(benchmark::State &state)
{
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, md, nullptr);
  char cell[kCell] = {1};
  for (auto _ : state) {
    // The SHA3-256 rate is 136 bytes, so a cell is three full blocks and 101 bytes over.
    EVP_DigestUpdate(ctx, cell, kCell);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCell);
}

// Medians of several runs: the machine may be shared, and a ratio of two
// single runs is mostly noise.
BENCHMARK(BM_aes128ctr_cell_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_aes128ctr_cell_evp)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha1_running_cell_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha1_running_cell_lib)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha1_cell_and_read_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha1_cell_and_read_lib)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha3_256_running_cell_zub)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sha3_256_running_cell_lib)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
  // BENCHMARK registers a function under its own name, so renaming one means changing its string
  // here too. Ours comes first in each pair.
  return zub_bench::run_with_ratios(argc, argv,
                                    {
      {"BM_aes128ctr_cell_zub", "BM_aes128ctr_cell_evp"},
      {"BM_sha1_running_cell_zub", "BM_sha1_running_cell_lib"},
      {"BM_sha1_cell_and_read_zub", "BM_sha1_cell_and_read_lib"},
      {"BM_sha3_256_running_cell_zub", "BM_sha3_256_running_cell_lib"},
                                    });
}
