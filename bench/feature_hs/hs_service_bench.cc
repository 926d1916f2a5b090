// A service's descriptor of 20 introduction points: built for a period
// (blinding, fresh keys, the client layer), its points' certificates made
// and the whole encoded and signed, beside what it cannot do without: one
// key blinding and one Ed25519 signature per certificate and document
// (the signing-key certificate, two per point, the document), through the
// Ed25519 back end start-up chose. The encoder's own check decode is part
// of ours.
//
// A client's INTRODUCE2 handled by the service, from the cell on its
// introduction circuit to the rendezvous circuit launched with its keys,
// beside the four X25519 operations it cannot do without (the shared
// secret that opens the encrypted section, the fresh key pair of the
// rendezvous handshake and its two shared secrets), through libsodium.
// Each pair ends with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs_common/hs_common.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"
#include "feature/hs_common/replaycache.h"
#include "lib/wallclock/wallclock.h"
#include "quendle/ed25519_cert.h"
#include "support/bench_ratio.h"
#include "support/hs_intro_builder.h"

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

// ---- INTRODUCE2

// Cells of distinct clients and cookies, taken in turn; the replay caches
// are emptied between rounds through the pool.
constexpr int kCells = 1024;
hs_service_t *intro_service = nullptr;
hs_service_intro_point_t *intro_ip = nullptr;
origin_circuit_t *intro_circ = nullptr;
std::vector<std::vector<uint8_t>> cells;
std::vector<origin_circuit_t *> launched;

origin_circuit_t *record_launch(uint8_t purpose, extend_info_t *, int)
{
  origin_circuit_t *c = origin_circuit_new();
  c->base_.purpose = purpose;
  c->build_state = zub_new_zero<cpath_build_state_t>();
  launched.push_back(c);
  return c;
}

// A client's INTRODUCE1 to the point, its rendezvous cookie numbered `i`.
std::vector<uint8_t> client_introduce1(int i)
{
  uint8_t cookie[HS_REND_COOKIE_LEN] = {};
  memcpy(cookie, &i, sizeof(i));
  return hsintro::client_introduce1(intro_service, intro_ip, cookie);
}

bool make_intro_service()
{
  get_options_mutable()->ExtendAllowPrivateAddresses = 1;
  hs_service_init();
  intro_service = hs_service_new(get_options());
  ed25519_keypair_t kp;
  if (ed25519_keypair_generate(&kp, 0) < 0)
    return false;
  intro_service->keys.identity_pk = kp.pubkey;
  intro_service->keys.identity_sk = kp.seckey;
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, intro_service->onion_address);
  if (register_service(hs_service_get_map(), intro_service) < 0)
    return false;
  build_service_descriptor(intro_service, kNow, 18000, &intro_service->desc_current);
  if (!intro_service->desc_current)
    return false;
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(0x7f000001));
  uint8_t id[20];
  memset(id, 3, sizeof(id));
  curve25519_keypair_t ntor;
  if (curve25519_keypair_generate(&ntor, 0) < 0)
    return false;
  extend_info_t *ei = extend_info_new("point", reinterpret_cast<const char *>(id), nullptr,
                                      nullptr, &ntor.pubkey, &addr, 9001);
  intro_ip = service_intro_point_new(ei, 0, 0);
  extend_info_free(ei);
  if (!intro_ip)
    return false;
  digest256map_set(intro_service->desc_current->intro_points.map,
                   intro_ip->auth_key_kp.pubkey.pubkey, intro_ip);
  intro_circ = origin_circuit_new();
  intro_circ->base_.purpose = CIRCUIT_PURPOSE_S_INTRO;
  intro_circ->hs_ident =
      hs_ident_circuit_new(&intro_service->keys.identity_pk, HS_IDENT_CIRCUIT_INTRO);
  intro_circ->hs_ident->intro_auth_pk = intro_ip->auth_key_kp.pubkey;
  for (int i = 0; i < kCells; ++i) {
    cells.push_back(client_introduce1(i));
    if (cells.back().empty())
      return false;
  }
  hs_service_hooks()->circuit_launch_by_extend_info = record_launch;
  return true;
}

// Between rounds: the launched circuits go and the caches forget the cells.
void start_round()
{
  for (origin_circuit_t *c : launched)
    circuit_free_(&c->base_);
  launched.clear();
  replaycache_free(intro_ip->replay_cache);
  intro_ip->replay_cache = replaycache_new(0, 0);
  replaycache_free(intro_service->state.replay_cache_rend_cookie);
  intro_service->state.replay_cache_rend_cookie = replaycache_new(0, 0);
  intro_ip->introduce2_count = 0;
}

void BM_introduce2_zub(benchmark::State &state)
{
  size_t next = 0;
  start_round();
  for (auto _ : state) {
    if (next == cells.size()) {
      state.PauseTiming();
      start_round();
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<uint8_t> &cell = cells[next++];
    if (hs_service_receive_introduce2(intro_circ, cell.data(), cell.size()) < 0 ||
        launched.size() != next || !launched.back()->hs_ident) {
      state.SkipWithError("the introduction was not taken");
      break;
    }
  }
}

void BM_introduce2_x25519_limit(benchmark::State &state)
{
  uint8_t enc_sk[32], client_pk[32], eph_sk[32], eph_pk[32], shared[32];
  randombytes_buf(enc_sk, sizeof(enc_sk));
  randombytes_buf(eph_sk, sizeof(eph_sk));
  crypto_scalarmult_base(client_pk, eph_sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(shared, enc_sk, client_pk));
    randombytes_buf(eph_sk, sizeof(eph_sk));
    benchmark::DoNotOptimize(crypto_scalarmult_base(eph_pk, eph_sk));
    benchmark::DoNotOptimize(crypto_scalarmult(shared, eph_sk, client_pk));
    benchmark::DoNotOptimize(crypto_scalarmult(shared, enc_sk, client_pk));
  }
}

}  // namespace

BENCHMARK(BM_service_desc_zub)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_service_desc_signatures_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_introduce2_zub)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_introduce2_x25519_limit)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  make_service();
  if (points.size() != size_t(kPoints) || !points.back() || !make_intro_service())
    return 1;
  const int r = zub_bench::run_with_ratios(
      argc, argv, {{"BM_service_desc_zub", "BM_service_desc_signatures_limit"},
                   {"BM_introduce2_zub", "BM_introduce2_x25519_limit"}});
  for (hs_service_intro_point_t *ip : points)
    service_intro_point_free(ip);
  hs_service_free(service);
  start_round();
  circuit_free_(&intro_circ->base_);
  hs_service_free_all();
  return r;
}
