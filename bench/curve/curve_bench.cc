// Ed25519 signing and checking and the X25519 operations of a handshake,
// each beside libsodium's own call on the same input; every pair ends with
// its time ratio, ours over libsodium's.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_sodium.h"
#include "support/bench_ratio.h"

namespace {

// A signed descriptor-sized message.
constexpr size_t kMsgLen = 256;
// main() fills this with 0 to 255 before any benchmark runs.
uint8_t msg[kMsgLen];
// Shared by the Ed25519 benchmarks on both sides, so they derive the same key pair. Ed25519
// signing is deterministic, so the signatures match as well.
uint8_t seed[32] = {42};

void BM_ed25519_sign_zub(benchmark::State &state)
{
  ed25519_keypair_t kp;
  // After SkipWithError() the timed loop below does not run its body, so a failed set-up yields an
  // error and not a false timing.
  if (ed25519_secret_key_from_seed(&kp.seckey, seed) < 0 ||
      ed25519_public_key_generate(&kp.pubkey, &kp.seckey) < 0)
    state.SkipWithError("key");
  ed25519_signature_t sig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519_sign(&sig, msg, kMsgLen, &kp));
    benchmark::ClobberMemory();
  }
}

void BM_ed25519_sign_sodium(benchmark::State &state)
{
  // libsodium's 64-byte secret key is the seed followed by the public key, which is why signing
  // takes no separate public key here while the other side passes the whole pair.
  uint8_t pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, seed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_detached(sig, nullptr, msg, kMsgLen, sk));
    benchmark::ClobberMemory();
  }
}

void BM_ed25519_checksig_zub(benchmark::State &state)
{
  ed25519_keypair_t kp;
  ed25519_signature_t sig;
  // The signature has to be a valid one: a rejected signature could return early and time less
  // than the full check.
  if (ed25519_secret_key_from_seed(&kp.seckey, seed) < 0 ||
      ed25519_public_key_generate(&kp.pubkey, &kp.seckey) < 0 ||
      ed25519_sign(&sig, msg, kMsgLen, &kp) < 0)
    state.SkipWithError("key");
  for (auto _ : state)
    benchmark::DoNotOptimize(ed25519_checksig(&sig, msg, kMsgLen, &kp.pubkey));
}

void BM_ed25519_checksig_sodium(benchmark::State &state)
{
  uint8_t pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, seed);
  crypto_sign_detached(sig, nullptr, msg, kMsgLen, sk);
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg, kMsgLen, pk));
}

void BM_curve25519_handshake_zub(benchmark::State &state)
{
  curve25519_keypair_t a, b;
  if (curve25519_keypair_generate(&a, 0) < 0 || curve25519_keypair_generate(&b, 0) < 0)
    state.SkipWithError("key");
  uint8_t out[32];
  for (auto _ : state) {
    // One side of the exchange only: a's secret key with b's public key.
    curve25519_handshake(out, &a.seckey, &b.pubkey);
    benchmark::ClobberMemory();
  }
}

void BM_curve25519_handshake_sodium(benchmark::State &state)
{
  uint8_t sk[32], pk[32], other[32], out[32];
  randombytes_buf(sk, sizeof(sk));
  // The peer's secret serves only to derive pk, a proper curve point. Any 32 random bytes will do
  // for either secret, since the scalar multiplication clamps them itself.
  randombytes_buf(other, sizeof(other));
  crypto_scalarmult_curve25519_base(pk, other);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(out, sk, pk));
    benchmark::ClobberMemory();
  }
}

// The public key of a fresh key pair, through the chosen base-point path.
void BM_curve25519_public_key_zub(benchmark::State &state)
{
  curve25519_secret_key_t sk;
  curve25519_public_key_t pk;
  // The secret is made once; the loop repeats just the derivation of its public key.
  curve25519_secret_key_generate(&sk, 0);
  for (auto _ : state) {
    curve25519_public_key_generate(&pk, &sk);
    benchmark::ClobberMemory();
  }
}

void BM_curve25519_public_key_sodium(benchmark::State &state)
{
  uint8_t sk[32], pk[32];
  // No clamping is needed here, as the base-point call does it on its own copy.
  randombytes_buf(sk, sizeof(sk));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519_base(pk, sk));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_ed25519_sign_zub);
BENCHMARK(BM_ed25519_sign_sodium);
BENCHMARK(BM_ed25519_checksig_zub);
BENCHMARK(BM_ed25519_checksig_sodium);
BENCHMARK(BM_curve25519_handshake_zub);
BENCHMARK(BM_curve25519_handshake_sodium);
BENCHMARK(BM_curve25519_public_key_zub);
BENCHMARK(BM_curve25519_public_key_sodium);

int main(int argc, char **argv)
{
  // Comes first because the benchmarks call libsodium directly, its random generator included.
  if (crypto_sodium_init() < 0)
    return 1;
  // Both initialisers run ahead of the benchmarks, so their work falls outside every timing.
  curve25519_init();
  ed25519_init();
  for (size_t i = 0; i < kMsgLen; ++i)
    msg[i] = uint8_t(i);
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_ed25519_sign_zub", "BM_ed25519_sign_sodium"},
       {"BM_ed25519_checksig_zub", "BM_ed25519_checksig_sodium"},
       {"BM_curve25519_handshake_zub", "BM_curve25519_handshake_sodium"},
       {"BM_curve25519_public_key_zub", "BM_curve25519_public_key_sodium"}});
}
