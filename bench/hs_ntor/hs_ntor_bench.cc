// The service's side of the onion-service handshake (introduction keys,
// then rendezvous values) beside the three X25519 operations it cannot
// avoid, done by our own fastest implementation; and the end-to-end key
// expansion beside one raw SHAKE-256 call over the same 79 bytes. Each pair
// ends with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/crypto/hs_ntor.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "support/bench_ratio.h"

namespace {

// Filled with constants in main() before the benchmarks start, so each run computes on the same
// keys.
curve25519_keypair_t intro_kp, service_kp, client_kp;
ed25519_public_key_t auth_key;
uint8_t subcred[32];

// Sets all 32 secret bytes to `fill` and derives the public key from them. A failure aborts, since
// no timing would mean anything without valid keys.
void fixed_keypair(curve25519_keypair_t *kp, uint8_t fill)
{
  memset(kp->seckey.secret_key, fill, 32);
  if (curve25519_public_key_generate(&kp->pubkey, &kp->seckey) < 0)
    abort();
}

// Both steps start from the long-lived keys; the introduction keys of the first are not an input
// to the second. ClobberMemory() makes the compiler treat the key structures as read, so their
// writes are kept.
void BM_hs_ntor_service_zub(benchmark::State &state)
{
  hs_ntor_intro_cell_keys_t intro;
  hs_ntor_rend_cell_keys_t rend;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hs_ntor_service_get_introduce1_keys(&auth_key, &intro_kp,
                                                                 &client_kp.pubkey, subcred,
                                                                 &intro));
    benchmark::DoNotOptimize(hs_ntor_service_get_rendezvous1_keys(&auth_key, &intro_kp,
                                                                  &service_kp, &client_kp.pubkey,
                                                                  &rend));
    benchmark::ClobberMemory();
  }
}

void BM_hs_ntor_service_x25519_limit(benchmark::State &state)
{
  uint8_t out[32];
  for (auto _ : state) {
    curve25519_handshake(out, &intro_kp.seckey, &client_kp.pubkey);
    curve25519_handshake(out, &service_kp.seckey, &client_kp.pubkey);
    // The same product as the first: the introduction step and the rendezvous step each need the
    // introduction key with the client's key, and they are separate calls, so the limit counts it
    // twice.
    curve25519_handshake(out, &intro_kp.seckey, &client_kp.pubkey);
    benchmark::ClobberMemory();
  }
}

void BM_hs_ntor_expansion_zub(benchmark::State &state)
{
  uint8_t seed[32] = {7}, keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  for (auto _ : state) {
    benchmark::DoNotOptimize(hs_ntor_circuit_key_expansion(seed, 32, keys, sizeof(keys)));
    benchmark::ClobberMemory();
  }
}

void BM_hs_ntor_expansion_shake_limit(benchmark::State &state)
{
  // Only the length has to match what the expansion hashes; SHAKE's time does not depend on the
  // content.
  uint8_t in[79] = {7}, keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Initialising again resets the one context for each round, which keeps its allocation out of
    // the limit.
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, in, sizeof(in));
    EVP_DigestFinalXOF(ctx, keys, sizeof(keys));
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_hs_ntor_service_zub);
BENCHMARK(BM_hs_ntor_service_x25519_limit);
BENCHMARK(BM_hs_ntor_expansion_zub);
BENCHMARK(BM_hs_ntor_expansion_shake_limit);

int main(int argc, char **argv)
{
  // Comes before the first fixed_keypair(), which already runs Curve25519 code.
  curve25519_init();
  fixed_keypair(&intro_kp, 0x11);
  fixed_keypair(&service_kp, 0x22);
  fixed_keypair(&client_kp, 0x33);
  memset(auth_key.pubkey, 0x44, sizeof(auth_key.pubkey));
  memset(subcred, 0x55, sizeof(subcred));
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_hs_ntor_service_zub", "BM_hs_ntor_service_x25519_limit"},
       {"BM_hs_ntor_expansion_zub", "BM_hs_ntor_expansion_shake_limit"}});
}
