// A service's descriptor of 20 introduction points: built for a period
// (blinding, fresh keys, the client layer), its points' certificates made
// and the whole encoded and signed, beside what it cannot do without: one
// key blinding and one Ed25519 signature per certificate and document
// (the signing-key certificate, two per point, the document), through the
// Ed25519 back end start-up chose. The encoder's own check decode is part
// of ours. The pair ends with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "app/config/options.h"
#include "core/or/extend_info.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/hs_common.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"

namespace {

constexpr time_t kNow = 1700000000;
constexpr int kPoints = 20;
constexpr int kSignatures = 1 + 2 * kPoints + 1;

hs_service_t *service = nullptr;
std::vector<hs_service_intro_point_t *> points;

void make_service()
{
  update_approx_time(kNow);
  service = hs_service_new(get_options());
  ed25519_keypair_t kp;
  if (ed25519_keypair_generate(&kp, 0) < 0)
    return;
  service->keys.identity_pk = kp.pubkey;
  service->keys.identity_sk = kp.seckey;
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, service->onion_address);
  for (int i = 0; i < kPoints; ++i) {
    zub_addr_t addr;
    zub_addr_from_ipv4n(&addr, htonl(0x7f000001 + uint32_t(i)));
    uint8_t id[20];
    crypto_rand(reinterpret_cast<char *>(id), sizeof(id));
    ed25519_keypair_t ed;
    curve25519_keypair_t ntor;
    if (ed25519_keypair_generate(&ed, 0) < 0 || curve25519_keypair_generate(&ntor, 0) < 0)
      return;
    extend_info_t *ei = extend_info_new("relay", reinterpret_cast<const char *>(id), &ed.pubkey,
                                        nullptr, &ntor.pubkey, &addr, 9001);
    points.push_back(service_intro_point_new(ei, 0, 1));
    extend_info_free(ei);
  }
}

void BM_service_desc_zub(benchmark::State &state)
{
  for (auto _ : state) {
    hs_service_descriptor_t *desc = nullptr;
    build_service_descriptor(service, kNow, 18000, &desc);
    if (!desc) {
      state.SkipWithError("build failed");
      break;
    }
    for (hs_service_intro_point_t *ip : points)
      digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey, ip);
    build_desc_intro_points(service, desc, kNow);
    set_descriptor_revision_counter(desc, kNow, true);
    char *text = nullptr;
    if (service_encode_descriptor(service, desc, &desc->signing_kp, &text) < 0) {
      state.SkipWithError("encode failed");
      break;
    }
    zub_free(text);
    // The points are reused by the next round.
    for (hs_service_intro_point_t *ip : points)
      digest256map_remove(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey);
    service_descriptor_free(desc);
  }
}

void BM_service_desc_signatures_limit(benchmark::State &state)
{
  ed25519_keypair_t id, blinded, signing;
  if (ed25519_keypair_generate(&id, 0) < 0 || ed25519_keypair_generate(&signing, 0) < 0) {
    state.SkipWithError("keys");
    return;
  }
  uint8_t param[32] = {1};
  // A certificate is about 140 bytes; the document's text is larger, but
  // what Ed25519 costs beyond its hashing does not grow with it.
  const std::vector<uint8_t> msg(140, 'c');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519_keypair_blind(&blinded, &id, param));
    for (int i = 0; i < kSignatures; ++i) {
      ed25519_signature_t sig;
      benchmark::DoNotOptimize(ed25519_sign(&sig, msg.data(), msg.size(), &signing));
    }
  }
}

}  // namespace

BENCHMARK(BM_service_desc_zub)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_service_desc_signatures_limit)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  make_service();
  if (points.size() != size_t(kPoints) || !points.back())
    return 1;
  const int r = zub_bench::run_with_ratios(
      argc, argv, {{"BM_service_desc_zub", "BM_service_desc_signatures_limit"}});
  for (hs_service_intro_point_t *ip : points)
    service_intro_point_free(ip);
  hs_service_free(service);
  return r;
}
