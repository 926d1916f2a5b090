// Onion-service cells beside their limits:
// - reading an INTRODUCE2 (parse, replay check, keys, MAC, decryption,
//   the plaintext's parse) beside the work it cannot avoid on the same
//   bytes: the service's introduction keys (hs_ntor_service_get_introduce1_keys),
//   AES-256-CTR over the ciphertext and the SHA3-256 MAC over the MACed
//   bytes; each of 4096 cells from distinct clients once per pass, into a
//   fresh replay cache;
// - checking an ESTABLISH_INTRO (parse, signature, MAC) beside a libsodium
//   Ed25519 verification of the same signed bytes plus the MAC.
// Each pair ends with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/hs_ntor.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_intropoint_internal.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/replaycache.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "quendle/ed25519_cert.h"
#include "quendle/hs/cell_establish_intro.h"
#include "support/bench_ratio.h"

namespace {

constexpr size_t kCells = 4096;
// 20 bytes of legacy ID, 1 of key type, 2 of key length, 32 of key and 1 for an extension count of
// zero: 56. The client's public key follows at this offset.
constexpr size_t kOuter = 56;  // legacy ID, key type, length and key, no extensions

// auth_kp signs the ESTABLISH_INTRO as well as naming the introduction point in the INTRODUCE
// cells, so build_cells must generate it before build_establish_intro runs.
ed25519_keypair_t auth_kp;
curve25519_keypair_t enc_kp, onion_kp;
uint8_t subcredential[32], cookie[20];
std::vector<std::vector<uint8_t>> cells;
std::vector<curve25519_public_key_t> client_pks;

link_specifier_t *ipv4_lspec()
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = LS_IPV4;
  ls->ls_len = 6;
  ls->un_ipv4_addr = 0x7f000001;
  ls->un_ipv4_port = 9001;
  return ls;
}

// Makes each cell with a new client key pair, so no two are alike and a replay cache accepts the
// whole set once. The service's keys, subcredential and cookie are shared. It aborts if a key
// can't be made, since the benchmarks would have nothing valid to read.
void build_cells()
{
  if (ed25519_keypair_generate(&auth_kp, 0) < 0 || curve25519_keypair_generate(&enc_kp, 0) < 0 ||
      curve25519_keypair_generate(&onion_kp, 0) < 0)
    abort();
  crypto_rand(reinterpret_cast<char *>(subcredential), sizeof(subcredential));
  crypto_rand(reinterpret_cast<char *>(cookie), sizeof(cookie));
  for (size_t i = 0; i < kCells; ++i) {
    curve25519_keypair_t client_kp;
    if (curve25519_keypair_generate(&client_kp, 0) < 0)
      abort();
    hs_cell_introduce1_data_t data{};
    data.auth_pk = &auth_kp.pubkey;
    data.enc_pk = &enc_kp.pubkey;
    data.subcredential = subcredential;
    data.onion_pk = &onion_kp.pubkey;
    data.rendezvous_cookie = cookie;
    data.client_kp = &client_kp;
    data.link_specifiers = smartlist_new();
    smartlist_add(data.link_specifiers, ipv4_lspec());
    // The builder writes into a buffer of the largest payload size and returns the length it used,
    // to which the cell is then cut.
    std::vector<uint8_t> cell(RELAY_PAYLOAD_SIZE);
    cell.resize(size_t(hs_cell_build_introduce1(&data, cell.data())));
    hs_cell_introduce1_data_clear(&data);
    cells.push_back(cell);
    // Kept beside the cell at the same index, so the baseline can derive keys without parsing the
    // client's key out of the cell.
    client_pks.push_back(client_kp.pubkey);
  }
}

// Reads all the cells into a cache that lives for one pass. Reusing the cache would turn the
// second pass into replays, which are refused before the work being measured is done.
void BM_introduce2_read_zub(benchmark::State &state)
{
  for (auto _ : state) {
    replaycache_t *cache = replaycache_new(0, 0);
    for (const auto &cell : cells) {
      hs_cell_introduce2_data_t data{};
      data.auth_pk = &auth_kp.pubkey;
      data.enc_kp = &enc_kp;
      data.subcredential = subcredential;
      data.payload = cell.data();
      data.payload_len = cell.size();
      data.replay_cache = cache;
      // The parser adds the specifiers it decrypts to this list, so each cell needs its own, and
      // the elements are freed before the list.
      data.link_specifiers = smartlist_new();
      if (hs_cell_parse_introduce2(&data, nullptr, nullptr) != 0)
        state.SkipWithError("a cell was refused");
      SMARTLIST_FOREACH(data.link_specifiers, link_specifier_t *, ls, link_specifier_free(ls));
      smartlist_free(data.link_specifiers);
    }
    replaycache_free(cache);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCells));
}

// Does the key derivation, decryption and MAC at known offsets, with no parsing, no replay check
// and no comparison of the MAC, so the gap to BM_introduce2_read_zub is the cost of those.
void BM_introduce2_keys_aes_sha3_limit(benchmark::State &state)
{
  uint8_t plain[RELAY_PAYLOAD_SIZE], mac[DIGEST256_LEN];
  for (auto _ : state) {
    for (size_t i = 0; i < kCells; ++i) {
      const auto &cell = cells[i];
      hs_ntor_intro_cell_keys_t keys;
      benchmark::DoNotOptimize(hs_ntor_service_get_introduce1_keys(
          &auth_kp.pubkey, &enc_kp, &client_pks[i], subcredential, &keys));
      // The 64 bytes are the client's 32-byte public key before the ciphertext and the 32-byte MAC
      // after it. In a 400-byte cell the ciphertext is 400 - 56 - 64 = 280 bytes, from offset 88
      // up to 368, where the MAC starts.
      const size_t ct_len = cell.size() - kOuter - 64;
      // Each cell has its own encryption key, so the cipher's key setup can't be shared between
      // cells and belongs in the timed work.
      crypto_cipher_t *c =
          crypto_cipher_new_with_bits(reinterpret_cast<const char *>(keys.enc_key), 256);
      crypto_cipher_decrypt(c, reinterpret_cast<char *>(plain),
                            reinterpret_cast<const char *>(cell.data()) + kOuter + 32, ct_len);
      crypto_cipher_free(c);
      // The MAC covers the whole cell except its own last 32 bytes, so the outer header and client
      // key are included along with the ciphertext.
      crypto_mac_sha3_256(mac, sizeof(mac), keys.mac_key, sizeof(keys.mac_key), cell.data(),
                          cell.size() - DIGEST256_LEN);
      benchmark::DoNotOptimize(plain);
      benchmark::DoNotOptimize(mac);
      memwipe(&keys, 0, sizeof(keys));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCells));
}

std::vector<uint8_t> establish_intro;
// The cell's MAC is keyed with these bytes, so building and checking must use the same ones.
char circ_nonce[20];

// Copies auth_kp into an otherwise zeroed introduction point, builds one cell at full payload size
// and cuts it to the returned length. The verification benchmarks reuse this one cell.
void build_establish_intro()
{
  hs_service_intro_point_t ip{};
  ip.auth_key_kp = auth_kp;
  crypto_rand(circ_nonce, sizeof(circ_nonce));
  establish_intro.resize(RELAY_PAYLOAD_SIZE);
  establish_intro.resize(
      size_t(hs_cell_build_establish_intro(circ_nonce, &ip, establish_intro.data())));
}

void BM_establish_intro_verify_zub(benchmark::State &state)
{
  for (auto _ : state) {
    qdl_cell_establish_intro_t *cell = nullptr;
    // If parsing fails, the || skips verification, which needs a parsed cell. `cell` starts as
    // null and is freed after either outcome, since each parse allocates a new one.
    if (qdl_cell_establish_intro_parse(&cell, establish_intro.data(), establish_intro.size()) < 0 ||
        verify_establish_intro_cell(cell, reinterpret_cast<const uint8_t *>(circ_nonce),
                                    sizeof(circ_nonce)) < 0)
      state.SkipWithError("the cell was refused");
    qdl_cell_establish_intro_free(cell);
  }
}

void BM_establish_intro_sodium_verify_mac_limit(benchmark::State &state)
{
  // The tail is a 2-byte signature length and a 64-byte signature, 66 in all. For a 134-byte cell
  // the signed part is 68 bytes and the signature starts at 70; the MAC is the last 32 of the
  // signed bytes, so it covers the first 36.
  const size_t signed_len = establish_intro.size() - 66;
  // The signature is made over a fixed prefix followed by the cell's bytes, and libsodium takes
  // one contiguous message. Joining them here, before the loop, keeps the copy out of the timing.
  std::string msg(ESTABLISH_INTRO_SIG_PREFIX);
  msg.append(reinterpret_cast<const char *>(establish_intro.data()), signed_len);
  const uint8_t *sig = establish_intro.data() + signed_len + 2;
  uint8_t mac[DIGEST256_LEN];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        sig, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), auth_kp.pubkey.pubkey));
    crypto_mac_sha3_256(mac, sizeof(mac), reinterpret_cast<const uint8_t *>(circ_nonce),
                        sizeof(circ_nonce), establish_intro.data(), signed_len - DIGEST256_LEN);
    benchmark::DoNotOptimize(mac);
  }
}

}  // namespace

BENCHMARK(BM_introduce2_read_zub);
BENCHMARK(BM_introduce2_keys_aes_sha3_limit);
BENCHMARK(BM_establish_intro_verify_zub);
BENCHMARK(BM_establish_intro_sodium_verify_mac_limit);

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  // The order matters: the second call copies the authentication key that the first one generates.
  build_cells();
  build_establish_intro();
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_introduce2_read_zub", "BM_introduce2_keys_aes_sha3_limit"},
       {"BM_establish_intro_verify_zub", "BM_establish_intro_sodium_verify_mac_limit"}});
}
