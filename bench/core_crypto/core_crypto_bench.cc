// Relay-cell crypto per cell at the origin (three hops) and at a middle
// relay, beside raw AES-128-CTR and SHA-1 over the same 509-byte cells; and
// the relay side of the ntor handshake beside the X25519 operations it must
// do. Each pair ends with its time ratio, ours over the limit.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_tap.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_sodium.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"
#include "support/raw_cell_crypto.h"

namespace {

constexpr int kHops = 3;

void random_fill(void *p, size_t n)
{
  RAND_bytes(static_cast<unsigned char *>(p), int(n));
}

// An origin's three hops and the three relays' circuits, keyed alike.
struct Path {
  origin_circuit_t origin{};
  crypt_path_t hops[kHops]{};
  or_circuit_t relays[kHops]{};
  Path()
  {
    origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    origin.base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
    origin.cpath = &hops[0];
    for (int i = 0; i < kHops; ++i) {
      char keys[CPATH_KEY_MATERIAL_LEN];
      random_fill(keys, sizeof(keys));
      hops[i].magic = CRYPT_PATH_MAGIC;
      hops[i].state = CPATH_STATE_OPEN;
      hops[i].next = &hops[(i + 1) % kHops];
      hops[i].prev = &hops[(i + kHops - 1) % kHops];
      relays[i].base_.magic = OR_CIRCUIT_MAGIC;
      relays[i].base_.purpose = CIRCUIT_PURPOSE_OR;
      if (relay_crypto_init(&hops[i].crypto, keys, sizeof(keys), 0, 0) < 0 ||
          relay_crypto_init(&relays[i].crypto, keys, sizeof(keys), 0, 0) < 0)
        abort();
    }
  }
  ~Path()
  {
    for (int i = 0; i < kHops; ++i) {
      relay_crypto_clear(&hops[i].crypto);
      relay_crypto_clear(&relays[i].crypto);
    }
  }
};

// Cheap filler: the batches are refilled while the clock is stopped, and
// the library generator would evict what the timed part keeps in cache.
cell_t data_cell()
{
  static uint64_t x = 0x9e3779b97f4a7c15ull;
  cell_t c{};
  for (auto &b : c.payload) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x);
  }
  relay_header_t rh{};
  rh.command = 2;
  rh.stream_id = 1;
  rh.length = CELL_PAYLOAD_SIZE - RELAY_HEADER_SIZE;
  relay_header_pack(c.payload, &rh);
  return c;
}

void BM_origin_send_3hops(benchmark::State &state)
{
  Path path;
  cell_t cell = data_cell();
  for (auto _ : state) {
    memset(cell.payload + 5, 0, 4);
    relay_encrypt_cell_outbound(&cell, &path.origin, &path.hops[kHops - 1]);
    benchmark::ClobberMemory();
  }
}

void BM_raw_send_3hops(benchmark::State &state)
{
  zub_bench::RawCellCrypto raw;
  cell_t cell = data_cell();
  for (auto _ : state) {
    memset(cell.payload + 5, 0, 4);
    raw.digest(cell.payload, cell.payload + 5);
    for (int i = kHops - 1; i >= 0; --i)
      raw.crypt(i, cell.payload);
    benchmark::ClobberMemory();
  }
}

// Cells from the last hop come back in batches made while the clock is
// stopped; the origin peels all three layers and recognises each one.
constexpr size_t kBatch = 1024;

void BM_origin_receive_3hops(benchmark::State &state)
{
  Path path;
  std::vector<cell_t> batch(kBatch);
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto &c : batch) {
        c = data_cell();
        relay_encrypt_cell_inbound(&c, &path.relays[kHops - 1]);
        for (int i = kHops - 2; i >= 0; --i) {
          char r = 0;
          (void)relay_decrypt_cell(&path.relays[i].base_, &c, CELL_DIRECTION_IN, nullptr, &r);
        }
      }
      next = 0;
      state.ResumeTiming();
    }
    char recognized = 0;
    crypt_path_t *layer = nullptr;
    if (relay_decrypt_cell(&path.origin.base_, &batch[next++], CELL_DIRECTION_IN, &layer,
                           &recognized) < 0 ||
        !recognized)
      state.SkipWithError("not recognized");
    benchmark::ClobberMemory();
  }
}

// The same harness: batches made while the clock is stopped with as many
// AES passes as the relays make, then three layers off and the digest test.
void BM_raw_receive_3hops(benchmark::State &state)
{
  zub_bench::RawCellCrypto raw, relays;
  std::vector<cell_t> batch(kBatch);
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto &c : batch) {
        c = data_cell();
        uint8_t d[4];
        relays.digest(c.payload, d);
        memcpy(c.payload + 5, d, 4);
        for (int i = kHops - 1; i >= 0; --i)
          relays.crypt(i, c.payload);
      }
      next = 0;
      state.ResumeTiming();
    }
    cell_t &cell = batch[next++];
    for (int i = 0; i < kHops; ++i)
      raw.crypt(i, cell.payload);
    uint8_t received[4], calculated[4];
    memcpy(received, cell.payload + 5, 4);
    memset(cell.payload + 5, 0, 4);
    raw.digest(cell.payload, calculated);
    benchmark::DoNotOptimize(memcmp(received, calculated, 4));
    benchmark::ClobberMemory();
  }
}

// A middle relay passes a cell on: one layer, no digest (its recognized
// field is not zero).
void BM_middle_relay_forward(benchmark::State &state)
{
  Path path;
  cell_t cell = data_cell();
  cell.payload[1] = 0xff;
  for (auto _ : state) {
    char recognized = 0;
    (void)relay_decrypt_cell(&path.relays[1].base_, &cell, CELL_DIRECTION_OUT, nullptr,
                             &recognized);
    cell.payload[1] |= 1;
    benchmark::ClobberMemory();
  }
}

void BM_raw_forward(benchmark::State &state)
{
  zub_bench::RawCellCrypto raw;
  cell_t cell = data_cell();
  for (auto _ : state) {
    raw.crypt(0, cell.payload);
    cell.payload[1] |= 1;
    benchmark::ClobberMemory();
  }
}

// The relay of an ntor handshake, with a current and a previous key.
struct NtorRelay {
  uint8_t id[DIGEST_LEN];
  curve25519_keypair_t current, previous, junk;
  di_digest256_map_t *map = nullptr;
  uint8_t onionskin[NTOR_ONIONSKIN_LEN];
  NtorRelay()
  {
    random_fill(id, sizeof(id));
    if (curve25519_keypair_generate(&current, 0) < 0 ||
        curve25519_keypair_generate(&previous, 0) < 0 ||
        curve25519_keypair_generate(&junk, 0) < 0)
      abort();
    dimap_add_entry(&map, current.pubkey.public_key, &current);
    dimap_add_entry(&map, previous.pubkey.public_key, &previous);
    ntor_handshake_state_t *st = nullptr;
    if (onion_skin_ntor_create(id, &current.pubkey, &st, onionskin) < 0)
      abort();
    ntor_handshake_state_free(st);
  }
  ~NtorRelay() { dimap_free(map, nullptr); }
};

void BM_ntor_server_handshake(benchmark::State &state)
{
  NtorRelay relay;
  uint8_t reply[NTOR_REPLY_LEN], keys[CPATH_KEY_MATERIAL_LEN + DIGEST_LEN];
  for (auto _ : state) {
    if (onion_skin_ntor_server_handshake(relay.onionskin, relay.map, &relay.junk, relay.id,
                                         reply, keys, sizeof(keys)) < 0)
      state.SkipWithError("handshake failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// What it cannot avoid: an ephemeral key pair and two shared values.
void BM_ntor_x25519_ops(benchmark::State &state)
{
  NtorRelay relay;
  curve25519_public_key_t X;
  memcpy(X.public_key, relay.onionskin + 52, 32);
  uint8_t out[64];
  for (auto _ : state) {
    curve25519_keypair_t y;
    if (curve25519_keypair_generate(&y, 0) < 0)
      state.SkipWithError("keygen");
    curve25519_handshake(out, &y.seckey, &X);
    curve25519_handshake(out + 32, &relay.current.seckey, &X);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// A relay's TAP onion key and a client's onionskin to it.
struct TapRelay {
  crypto_pk_t *key = crypto_pk_new();
  uint8_t onionskin[TAP_ONIONSKIN_CHALLENGE_LEN];
  TapRelay()
  {
    crypto_dh_t *dh = nullptr;
    if (crypto_pk_generate_key_with_bits(key, 1024) < 0 ||
        onion_skin_TAP_create(key, &dh, onionskin) < 0)
      abort();
    crypto_dh_free(dh);
  }
  ~TapRelay() { crypto_pk_free(key); }
};

void BM_tap_server_handshake(benchmark::State &state)
{
  TapRelay relay;
  uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], keys[CPATH_KEY_MATERIAL_LEN];
  for (auto _ : state) {
    if (onion_skin_TAP_server_handshake(relay.onionskin, relay.key, nullptr, reply, keys,
                                        sizeof(keys)) < 0)
      state.SkipWithError("handshake failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// What it cannot avoid: one RSA-1024 decryption, a DH key pair and the
// shared value.
void BM_tap_rsa_dh_ops(benchmark::State &state)
{
  TapRelay relay;
  char plain[128], pub[DH1024_KEY_LEN];
  unsigned char secret[DH1024_KEY_LEN];
  crypto_dh_t *peer = crypto_dh_new(DH_TYPE_CIRCUIT);
  if (crypto_dh_get_public(peer, pub, sizeof(pub)) < 0)
    abort();
  for (auto _ : state) {
    if (crypto_pk_private_decrypt(relay.key, plain, sizeof(plain),
                                  reinterpret_cast<const char *>(relay.onionskin), 128,
                                  PK_PADDING_OAEP, 0) < 0)
      state.SkipWithError("decrypt");
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
    if (crypto_dh_generate_public(dh) < 0 ||
        crypto_dh_handshake(LOG_WARN, dh, pub, sizeof(pub), secret, sizeof(secret)) < 0)
      state.SkipWithError("dh");
    crypto_dh_free(dh);
    benchmark::ClobberMemory();
  }
  crypto_dh_free(peer);
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_origin_send_3hops);
BENCHMARK(BM_raw_send_3hops);
BENCHMARK(BM_origin_receive_3hops);
BENCHMARK(BM_raw_receive_3hops);
BENCHMARK(BM_middle_relay_forward);
BENCHMARK(BM_raw_forward);
BENCHMARK(BM_ntor_server_handshake);
BENCHMARK(BM_ntor_x25519_ops);
BENCHMARK(BM_tap_server_handshake);
BENCHMARK(BM_tap_rsa_dh_ops);

int main(int argc, char **argv)
{
  if (crypto_sodium_init() < 0)
    return 1;
  curve25519_init();
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_origin_send_3hops", "BM_raw_send_3hops"},
                                     {"BM_origin_receive_3hops", "BM_raw_receive_3hops"},
                                     {"BM_middle_relay_forward", "BM_raw_forward"},
                                     {"BM_ntor_server_handshake", "BM_ntor_x25519_ops"},
                                     {"BM_tap_server_handshake", "BM_tap_rsa_dh_ops"}});
}
