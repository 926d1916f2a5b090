// Relay-cell crypto along a three-hop circuit: each relay peels or adds its
// one layer, the right hop recognises each cell, and a cell that only looks
// recognised changes nothing.
#include "core/crypto/relay_crypto.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/protocol_warning.h"
#include "support/log_capture.h"

namespace {

using key_material = std::array<char, CPATH_KEY_MATERIAL_LEN>;

key_material random_keys()
{
  key_material k;
  EXPECT_EQ(1, RAND_bytes(reinterpret_cast<uint8_t *>(k.data()), int(k.size())));
  return k;
}

// A relay cell with a random body and a header packed with a zero digest.
cell_t make_cell(uint8_t command)
{
  cell_t c{};
  EXPECT_EQ(1, RAND_bytes(c.payload, CELL_PAYLOAD_SIZE));
  relay_header_t rh{};
  rh.command = command;
  rh.stream_id = 7;
  rh.length = 498;
  relay_header_pack(c.payload, &rh);
  return c;
}

bool same_payload(const cell_t &a, const cell_t &b)
{
  return memcmp(a.payload, b.payload, CELL_PAYLOAD_SIZE) == 0;
}

// Both ends of a path: the origin's hop ring and one relay-side circuit per
// hop, keyed alike.
class Path {
 public:
  explicit Path(int n_hops) : hops_(n_hops), relays_(n_hops)
  {
    origin_.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    origin_.base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
    for (int i = 0; i < n_hops; ++i) {
      const key_material k = random_keys();
      crypt_path_t &hop = hops_[i];
      hop.magic = CRYPT_PATH_MAGIC;
      hop.state = CPATH_STATE_OPEN;
      hop.next = &hops_[(i + 1) % n_hops];
      hop.prev = &hops_[(i + n_hops - 1) % n_hops];
      EXPECT_EQ(0, relay_crypto_init(&hop.crypto, k.data(), k.size(), 0, 0));
      relays_[i].base_.magic = OR_CIRCUIT_MAGIC;
      relays_[i].base_.purpose = CIRCUIT_PURPOSE_OR;
      EXPECT_EQ(0, relay_crypto_init(&relays_[i].crypto, k.data(), k.size(), 0, 0));
    }
    origin_.cpath = &hops_[0];
  }
  ~Path()
  {
    for (auto &h : hops_)
      relay_crypto_clear(&h.crypto);
    for (auto &r : relays_)
      relay_crypto_clear(&r.crypto);
  }
  crypt_path_t *hop(int i) { return &hops_[i]; }
  circuit_t *relay(int i) { return &relays_[i].base_; }
  or_circuit_t *or_relay(int i) { return &relays_[i]; }
  circuit_t *origin() { return &origin_.base_; }
  origin_circuit_t *origin_circ() { return &origin_; }

  // The origin sends to hop `target`; every relay up to it handles the
  // cell. Returns the hop (0-based) that recognised it, or -1.
  int send_out(cell_t *cell, int target)
  {
    relay_encrypt_cell_outbound(cell, &origin_, hop(target));
    for (int i = 0; i <= target; ++i) {
      char recognized = 0;
      EXPECT_EQ(0, relay_decrypt_cell(relay(i), cell, CELL_DIRECTION_OUT, nullptr, &recognized));
      if (recognized)
        return i;
    }
    return -1;
  }
  // Relay `from` originates a cell back; each earlier relay adds its layer
  // and the origin peels them. Returns the hop the origin credits, or -1.
  int send_back(cell_t *cell, int from)
  {
    relay_encrypt_cell_inbound(cell, &relays_[from]);
    for (int i = from - 1; i >= 0; --i) {
      char recognized = 0;
      EXPECT_EQ(0, relay_decrypt_cell(relay(i), cell, CELL_DIRECTION_IN, nullptr, &recognized));
      EXPECT_EQ(recognized, 0);
    }
    char recognized = 0;
    crypt_path_t *layer = nullptr;
    if (relay_decrypt_cell(origin(), cell, CELL_DIRECTION_IN, &layer, &recognized) < 0)
      return -1;
    EXPECT_EQ(recognized, 1);
    for (int i = 0; i < int(hops_.size()); ++i)
      if (layer == &hops_[i])
        return i;
    return -1;
  }

 private:
  origin_circuit_t origin_{};
  std::vector<crypt_path_t> hops_;
  std::vector<or_circuit_t> relays_;
};

// A run of cells in both directions: the counters and digests of every
// layer stay in step, and each cell arrives intact at the hop it was for.
TEST(RelayCrypto, ThreeHopPathDeliversEachCellToItsHop)
{
  Path path(3);
  struct {
    bool out;
    int hop; // 0-based: the target, or the hop sending back
  } steps[] = {{true, 2}, {true, 1}, {false, 1}, {true, 2}, {false, 2},
               {false, 0}, {true, 0}, {false, 1}, {true, 2}};
  int n = 0;
  for (const auto &s : steps) {
    const cell_t sent = make_cell(uint8_t(++n));
    cell_t cell = sent;
    const int got = s.out ? path.send_out(&cell, s.hop) : path.send_back(&cell, s.hop);
    EXPECT_EQ(got, s.hop) << "step " << n;
    // Recognised cells reach their reader with the digest field zeroed.
    EXPECT_TRUE(same_payload(cell, sent)) << "step " << n;
  }
}

// A cell whose recognized field happens to be zero but whose digest is
// wrong: the relay passes it on untouched but for its layer, and its running
// digest is as before, so the next real cell is still recognised.
TEST(RelayCrypto, FalselyRecognizedCellLeavesDigestUnchanged)
{
  const key_material k = random_keys();
  relay_crypto_t sender{};
  or_circuit_t relay{};
  relay.base_.magic = OR_CIRCUIT_MAGIC;
  relay.base_.purpose = CIRCUIT_PURPOSE_OR;
  ASSERT_EQ(0, relay_crypto_init(&sender, k.data(), k.size(), 0, 0));
  ASSERT_EQ(0, relay_crypto_init(&relay.crypto, k.data(), k.size(), 0, 0));

  char before[DIGEST_LEN], after[DIGEST_LEN];
  crypto_digest_get_digest(relay.crypto.f_digest, before, sizeof(before));
  cell_t fake = make_cell(1);
  memcpy(fake.payload + 5, "\xde\xad\xbe\xef", 4);
  const cell_t plain = fake;
  crypto_cipher_crypt_inplace(sender.f_crypto, reinterpret_cast<char *>(fake.payload),
                              CELL_PAYLOAD_SIZE);
  char recognized = 0;
  ASSERT_EQ(0, relay_decrypt_cell(&relay.base_, &fake, CELL_DIRECTION_OUT, nullptr, &recognized));
  EXPECT_EQ(recognized, 0);
  EXPECT_TRUE(same_payload(fake, plain));
  crypto_digest_get_digest(relay.crypto.f_digest, after, sizeof(after));
  EXPECT_EQ(memcmp(before, after, DIGEST_LEN), 0);

  cell_t real = make_cell(2);
  const cell_t real_plain = real;
  relay_set_digest(sender.f_digest, &real);
  crypto_cipher_crypt_inplace(sender.f_crypto, reinterpret_cast<char *>(real.payload),
                              CELL_PAYLOAD_SIZE);
  ASSERT_EQ(0, relay_decrypt_cell(&relay.base_, &real, CELL_DIRECTION_OUT, nullptr, &recognized));
  EXPECT_EQ(recognized, 1);
  EXPECT_TRUE(same_payload(real, real_plain));
  relay_crypto_clear(&sender);
  relay_crypto_clear(&relay.crypto);
}

// A reversed state (the service end of an onion-service hop) reads what a
// plain one with the same keys writes, in both directions; both are origins.
TEST(RelayCrypto, ReversedStateTalksToPlainState)
{
  for (int hs_v3 : {0, 1}) {
    std::vector<char> k(hs_v3 ? HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN : CPATH_KEY_MATERIAL_LEN);
    ASSERT_EQ(1, RAND_bytes(reinterpret_cast<uint8_t *>(k.data()), int(k.size())));
    crypt_path_t hop[2]{};
    origin_circuit_t circ[2]{};
    for (int i = 0; i < 2; ++i) {
      hop[i].magic = CRYPT_PATH_MAGIC;
      hop[i].state = CPATH_STATE_OPEN;
      hop[i].next = hop[i].prev = &hop[i];
      ASSERT_EQ(0, relay_crypto_init(&hop[i].crypto, k.data(), k.size(), i, hs_v3));
      circ[i].base_.magic = ORIGIN_CIRCUIT_MAGIC;
      circ[i].base_.purpose = 20;
      circ[i].cpath = &hop[i];
    }
    for (int from : {0, 1, 1, 0}) {
      const cell_t sent = make_cell(3);
      cell_t cell = sent;
      relay_encrypt_cell_outbound(&cell, &circ[from], &hop[from]);
      char recognized = 0;
      crypt_path_t *layer = nullptr;
      ASSERT_EQ(0, relay_decrypt_cell(&circ[1 - from].base_, &cell, CELL_DIRECTION_IN, &layer,
                                      &recognized));
      EXPECT_EQ(recognized, 1) << hs_v3 << " from " << from;
      EXPECT_EQ(layer, &hop[1 - from]);
      EXPECT_TRUE(same_payload(cell, sent));
    }
    for (auto &h : hop)
      relay_crypto_clear(&h.crypto);
  }
}

TEST(RelayCrypto, KeyLengthMustMatchTheHopKind)
{
  struct {
    size_t len;
    int hs_v3;
    int result;
    const char *constant;
  } cases[] = {
      {CPATH_KEY_MATERIAL_LEN, 0, 0, nullptr},
      {HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN, 1, 0, nullptr},
      {HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN, 0, -1, "CPATH_KEY_MATERIAL_LEN"},
      {CPATH_KEY_MATERIAL_LEN, 1, -1, "HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN"},
      {CPATH_KEY_MATERIAL_LEN - 1, 0, -1, "CPATH_KEY_MATERIAL_LEN"},
  };
  std::vector<char> k(256, 'k');
  for (const auto &c : cases) {
    LogCapture log(LOG_WARN);
    relay_crypto_t crypto{};
    EXPECT_EQ(c.result, relay_crypto_init(&crypto, k.data(), c.len, 0, c.hs_v3)) << c.len;
    if (c.result == 0) {
      relay_crypto_assert_ok(&crypto);
      EXPECT_TRUE(log.messages().empty());
    } else {
      EXPECT_TRUE(log.contains(c.constant)) << c.len;
      EXPECT_FALSE(crypto.f_crypto || crypto.b_crypto || crypto.f_digest || crypto.b_digest);
    }
    relay_crypto_clear(&crypto);
    EXPECT_FALSE(crypto.f_crypto || crypto.b_crypto || crypto.f_digest || crypto.b_digest);
  }
}

// The origin refuses a cell before its first hop is open, tests a cell only
// against open hops, and logs both at the protocol-warning severity.
TEST(RelayCrypto, OriginRefusesCellsNoOpenHopRecognizes)
{
  struct {
    int protocol_severity;
  } severities[] = {{LOG_WARN}, {LOG_INFO}};
  for (const auto &sev : severities) {
    set_protocol_warning_severity_level(sev.protocol_severity);
    Path path(3);
    LogCapture log(LOG_DEBUG);
    char recognized = 0;

    path.hop(1)->state = CPATH_STATE_AWAITING_KEYS;
    cell_t cell = make_cell(4);
    EXPECT_EQ(-1, path.send_back(&cell, 1));
    EXPECT_TRUE(log.contains("Incoming cell at client not recognized. Closing."));

    path.hop(0)->state = CPATH_STATE_AWAITING_KEYS;
    cell = make_cell(5);
    EXPECT_EQ(-1, relay_decrypt_cell(path.origin(), &cell, CELL_DIRECTION_IN, nullptr,
                                     &recognized));
    EXPECT_TRUE(log.contains("Relay cell before first created cell? Closing."));
    EXPECT_EQ(recognized, 0);
    int n = 0;
    for (const auto &m : log.messages()) {
      if (m.msg.find("Closing.") != std::string::npos) {
        EXPECT_EQ(m.severity, sev.protocol_severity) << m.msg;
        ++n;
      }
    }
    EXPECT_EQ(n, 2);
  }
  set_protocol_warning_severity_level(LOG_WARN);
}

TEST(RelayCryptoDeath, WrongCircuitKindIsFatal)
{
  Path path(1);
  cell_t cell = make_cell(1);
  char recognized = 0;
  // Outbound cells are read only at relays.
  EXPECT_DEATH((void)relay_decrypt_cell(path.origin(), &cell, CELL_DIRECTION_OUT, nullptr,
                                        &recognized),
               "x->magic == OR_CIRCUIT_MAGIC");
  EXPECT_DEATH((void)relay_decrypt_cell(path.relay(0), &cell, cell_direction_t(3), nullptr,
                                        &recognized),
               "cell_direction");
}

} // namespace
