// Relay cells going out: their wire form through one and three layers of
// crypto against an independent model, the RELAY_EARLY budget, cells that
// cannot leave, packaging stream input into DATA cells, and the address
// items of NETINFO-style bodies.
#include "core/or/relay.h"

#include <gtest/gtest.h>

#include <array>

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "core/or/circuitbuild.h"
#include "core/or/relay_path.h"
#include "core/or/sendme.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

// What the origin's side of each hop should do, computed with OpenSSL
// alone: a running SHA-1 seeded with Df and AES-128-CTR under Kf from a
// zero counter.
class HopModel {
 public:
  // The string must hold at least 56 bytes: the digest seed is bytes 0 to 19 and the cipher key
  // bytes 40 to 55. Both contexts then live as long as the model, because digest and keystream run
  // on from one cell to the next.
  explicit HopModel(const std::string &keys)
      : digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free), cipher_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free)
  {
    EVP_DigestInit_ex(digest_.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(digest_.get(), keys.data(), 20);
    const uint8_t iv[16] = {};
    EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_ctr(), nullptr,
                       reinterpret_cast<const uint8_t *>(keys.data()) + 40, iv);
  }
  // Sets the integrity field of a plain payload meant for this hop.
  void stamp(uint8_t payload[CELL_PAYLOAD_SIZE])
  {
    // The whole payload goes into the running digest while its integrity field is still zero, so
    // the caller must leave bytes 5 to 8 clear. Call this once for each cell meant for the hop, in
    // sending order; a missed or repeated call puts every later stamp out of step.
    EVP_DigestUpdate(digest_.get(), payload, CELL_PAYLOAD_SIZE);
    // Finalising ends a digest context, so a copy is finalised and the running one stays open for
    // the next cell.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), digest_.get());
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(copy.get(), out, &len);
    // Offset 5 follows the command (1 byte), the recognized field (2) and the stream ID (2). The
    // field takes the first four of the digest's 20 bytes.
    memcpy(payload + 5, out, 4);
  }
  // Encrypts in place and moves the keystream on by one payload. 509 bytes are 31 AES blocks and
  // 13 bytes, so the next cell starts in the middle of a block, and the context has to be kept for
  // that.
  void encrypt(uint8_t payload[CELL_PAYLOAD_SIZE])
  {
    int len = 0;
    EVP_EncryptUpdate(cipher_.get(), payload, &len, payload, CELL_PAYLOAD_SIZE);
  }

 private:
  // The two states advance at different rates: the digest for cells addressed to this hop, the
  // cipher also for cells that pass through it to a later one.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher_;
};

// Gives n bytes that climb by 3 and wrap at 256: seed 2 yields 2, 5, 8 and so on. The pattern
// repeats after 256 bytes, so a shifted or misplaced body shows up in a comparison. Zero gives an
// empty string.
std::string body_of(size_t n, char seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char(seed + 3 * i);
  return s;
}

// Adds the independent model to the path fixture. The path has to be built before a helper or test
// uses the origin, its hops or the relays.
class RelaySend : public RelayPath {
 protected:
  struct Send {
    // Index into the path, counted from 0 for the hop next to the origin.
    int hop;
    uint8_t command;
    streamid_t stream;
    size_t len;
  };
  // The wire form of a cell from the origin to `hop`, zero after its body,
  // as the models of the hops up to it encrypt it.
  static std::array<uint8_t, CELL_MAX_NETWORK_SIZE> wire_form(std::vector<HopModel> &model,
                                                              int hop, uint8_t command,
                                                              streamid_t stream,
                                                              const std::string &body)
  {
    // The first four bytes are the wide circuit ID, high byte first, and the initialiser zeroes
    // everything else. The recognized field, the integrity field before stamping and the space
    // after the body all rely on those zeros.
    std::array<uint8_t, CELL_MAX_NETWORK_SIZE> expect = {0x80, 0, 0, 7};
    // This holds for commands other than extends, and while the circuit still has RELAY_EARLY
    // cells to spend. The tests that use the model send at most three such cells on a path.
    expect[4] = hop > 0 ? CELL_RELAY_EARLY : CELL_RELAY;
    uint8_t *payload = expect.data() + 5;
    payload[0] = command;
    payload[3] = uint8_t(stream >> 8);
    payload[4] = uint8_t(stream);
    payload[9] = uint8_t(body.size() >> 8);
    payload[10] = uint8_t(body.size());
    memcpy(payload + RELAY_HEADER_SIZE, body.data(), body.size());
    // The stamp has to come before any encryption, since the digest covers the plain payload, and
    // it uses the target hop's digest alone.
    model[size_t(hop)].stamp(payload);
    // Counter mode is an XOR, so the result depends on which hops take part. Hops past the target
    // are left out, and their keystreams must not move.
    for (int j = hop; j >= 0; --j)
      model[size_t(j)].encrypt(payload);
    return expect;
  }
  // Sends each cell on a fresh path of n_hops and compares what is queued
  // with the model's bytes, then has the relays read it.
  void check_wire_forms(int n_hops, const std::vector<Send> &sends)
  {
    build(n_hops);
    // One set of models serves all the cells of a path. Models made afresh for each cell would
    // match just the first, as digests and keystreams carry over.
    std::vector<HopModel> model;
    for (int i = 0; i < n_hops; ++i)
      model.emplace_back(hop_keys(i));
    for (const Send &s : sends) {
      const std::string body = body_of(s.len, char(s.command));
      ASSERT_EQ(relay_send_command_from_edge(s.stream, &origin_->base_, s.command, body.data(),
                                             body.size(), hops_[size_t(s.hop)]),
                0);
      // A count of one on later turns depends on delivered_forward() having emptied the queue on
      // the turn before.
      ASSERT_EQ(origin_->base_.n_chan_cells.n, 1);
      const packed_cell_t *queued = origin_->base_.n_chan_cells.head;
      // Call this exactly once per cell sent, because it advances the models as the real send
      // advanced the origin's crypto.
      const auto expect = wire_form(model, s.hop, s.command, s.stream, body);
      EXPECT_EQ(memcmp(queued->body, expect.data(), expect.size()), 0)
          << n_hops << " hops, to hop " << s.hop << ", command " << int(s.command);

      // And the relays, peeling their layers, find it at that hop.
      const auto got = delivered_forward();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].hop, s.hop);
      EXPECT_EQ(got[0].rh.command, s.command);
      EXPECT_EQ(got[0].rh.stream_id, s.stream);
      EXPECT_EQ(got[0].body, body);
    }
  }
};

TEST_F(RelaySend, CellsLeaveByteExactThroughOneLayer)
{
  // The first body fills the cell and the second is empty, so both length limits are met, and the
  // second cell matches only if the crypto state carried on from the first.
  check_wire_forms(1, {{0, RELAY_COMMAND_DATA, 7, 498}, {0, RELAY_COMMAND_BEGIN_DIR, 1, 0}});
}

TEST_F(RelaySend, CellsLeaveByteExactForEachHopThroughThreeLayers)
{
  // Targets are mixed so that the hops' states advance unevenly: over these four cells hop 0
  // encrypts four times, hop 1 three times and hop 2 twice. The last cell matches only if the two
  // before it left hop 2's digest and keystream alone.
  check_wire_forms(3, {{2, RELAY_COMMAND_DATA, 3, 100},
                       {0, RELAY_COMMAND_DROP, 0, 0},
                       {1, RELAY_COMMAND_END, 9, 1},
                       {2, RELAY_COMMAND_DATA, 3, 498}});
}

TEST_F(RelaySend, ARelaysCellTowardsTheOriginIsReadAtItsHop)
{
  build(3);
  const std::string body = body_of(40, 'c');
  // Taking the relays out of path order checks that the origin keeps the state of each hop apart:
  // a cell from relay 2 arrives under three layers, one from relay 0 under one.
  for (int from : {1, 2, 0}) {
    ASSERT_EQ(relay_send_command_from_edge(5, &relays_[size_t(from)]->base_,
                                           RELAY_COMMAND_DATA, body.data(), body.size(), nullptr),
              0);
    const packed_cell_t *queued = relays_[size_t(from)]->p_chan_cells.head;
    ASSERT_NE(queued, nullptr);
    // Towards the origin under the previous hop's ID, never early.
    EXPECT_EQ(packed_cell_get_circid(queued, 1), circid_t(100 + from));
    EXPECT_EQ(queued->body[4], CELL_RELAY);
    const auto got = delivered_backward(from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hop, from);
    EXPECT_EQ(got[0].rh.stream_id, 5);
    EXPECT_EQ(got[0].body, body);
  }
}

TEST_F(RelaySend, TheRelayEarlyBudgetGoesToExtendsAndCellsPastTheFirstHop)
{
  build(3);
  // A known budget lets the table below spend it exactly: of its eleven steps eight go out early,
  // two to hop 0 go plain, and the last finds nothing left.
  origin_->remaining_relay_early_cells = 8;
  struct Step {
    uint8_t command;
    int hop;
    uint8_t cell_command;
  };
  const Step steps[] = {
      {RELAY_COMMAND_BEGIN_DIR, 0, CELL_RELAY},  // a tunnelled directory request: plain
      {RELAY_COMMAND_EXTEND2, 0, CELL_RELAY_EARLY},
      {RELAY_COMMAND_DATA, 0, CELL_RELAY},
      {RELAY_COMMAND_EXTEND2, 1, CELL_RELAY_EARLY},
      {RELAY_COMMAND_DROP, 1, CELL_RELAY_EARLY},
      {RELAY_COMMAND_BEGIN, 2, CELL_RELAY_EARLY},
      {RELAY_COMMAND_EXTEND, 2, CELL_RELAY_EARLY},
      {RELAY_COMMAND_DATA, 2, CELL_RELAY_EARLY},
      {RELAY_COMMAND_SENDME, 1, CELL_RELAY_EARLY},
      {RELAY_COMMAND_DATA, 2, CELL_RELAY_EARLY},  // the eighth
      {RELAY_COMMAND_DATA, 2, CELL_RELAY},
  };
  for (const Step &s : steps) {
    ASSERT_EQ(relay_send_command_from_edge(1, &origin_->base_, s.command, "", 0,
                                           hops_[size_t(s.hop)]),
              0);
    const auto got = delivered_forward();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cell_command, s.cell_command) << relay_command_to_string(s.command);
    EXPECT_EQ(got[0].hop, s.hop);
  }
  EXPECT_EQ(origin_->remaining_relay_early_cells, 0u);
  EXPECT_EQ(origin_->relay_early_cells_sent, 8);

  // An extend past the budget still goes, plainly, and the warning names
  // what the budget went on.
  LogCapture logs;
  // The extend is sent with the budget at zero, and the call still reports success.
  ASSERT_EQ(relay_send_command_from_edge(0, &origin_->base_, RELAY_COMMAND_EXTEND2, "", 0,
                                         hops_[1]),
            0);
  const auto got = delivered_forward();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cell_command, CELL_RELAY);
  // The list has the eight early cells in order. The plain BEGIN_DIR and DATA to hop 0 and the
  // DATA sent after the eighth are missing from it.
  EXPECT_TRUE(logs.contains("Uh-oh.  We're sending a RELAY_COMMAND_EXTEND cell, but we have run "
                            "out of RELAY_EARLY cells on that circuit. Commands sent before: "
                            "EXTEND2,EXTEND2,DROP,BEGIN,EXTEND,DATA,SENDME,DATA"));
}

TEST_F(RelaySend, ACellThatCannotLeaveIsRefused)
{
  build(1);
  LogCapture logs;
  // The circuit is closing: nothing is queued and nothing else happens.
  origin_->base_.marked_for_close = 1;
  EXPECT_EQ(relay_send_command_from_edge(0, &origin_->base_, RELAY_COMMAND_DROP, "", 0, hops_[0]),
            -1);
  EXPECT_EQ(origin_->base_.n_chan_cells.n, 0);
  origin_->base_.marked_for_close = 0;

  // No first hop to send on: a bug, and the circuit is closed.
  origin_circuit_t *lost = origin_circuit_new();
  lost->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  // The path is borrowed from origin_ so that the send gets as far as looking for a channel. It is
  // taken away again below, or two circuits would hold the same hops.
  lost->cpath = origin_->cpath;
  EXPECT_EQ(relay_send_command_from_edge(0, &lost->base_, RELAY_COMMAND_DROP, "", 0, hops_[0]),
            -1);
  lost->cpath = nullptr;
  EXPECT_EQ(lost->base_.marked_for_close_orig_reason, END_CIRC_REASON_INTERNAL);
  EXPECT_TRUE(logs.contains("has n_chan==NULL. Dropping. Circuit is in state"));

  // A relay whose previous hop has gone likewise.
  or_circuit_t *orphan = or_circuit_new(0, nullptr);
  orphan->base_.purpose = CIRCUIT_PURPOSE_OR;
  EXPECT_EQ(relay_send_command_from_edge(0, &orphan->base_, RELAY_COMMAND_DROP, "", 0, nullptr),
            -1);
  EXPECT_EQ(orphan->base_.marked_for_close_reason, END_CIRC_REASON_INTERNAL);

  // A stream whose circuit is closing is told so.
  edge_connection_t *e = stream(4);
  // The mark is set by hand, so the stream stays attached and the refusal comes from the circuit's
  // state.
  origin_->base_.marked_for_close = 1;
  EXPECT_EQ(connection_edge_send_command(e, RELAY_COMMAND_DATA, "x", 1), -1);
  origin_->base_.marked_for_close = 0;
}

// ---- Packaging

struct PackagingCase {
  size_t input;
  // Nonzero lets a remainder shorter than a full cell go out; zero leaves it in the buffer.
  int package_partial;
  // DATA cells the stream may still send; reading stops once it reaches zero.
  int stream_window;
  std::vector<size_t> cells;  // body lengths sent
  bool still_reading;
};

TEST_F(RelaySend, PackagingWaitsForFullCellsUnlessToldAndStopsAtTheStreamWindow)
{
  // 1000 bytes are two full cells and 4 bytes over. With partial packaging the 4 bytes form a
  // third cell, unless a window of 1 or 2 runs out first; the rest then stays buffered and the
  // stream stops reading.
  const PackagingCase cases[] = {
      {497, 0, 500, {}, true},
      {498, 0, 500, {498}, true},
      {1000, 0, 500, {498, 498}, true},
      {1000, 1, 500, {498, 498, 4}, true},
      {1000, 1, 1, {498}, false},
      {1000, 1, 2, {498, 498}, false},
  };
  build(2);
  streamid_t id = 1;
  for (const PackagingCase &c : cases) {
    edge_connection_t *e = stream(id, 1);
    e->package_window = c.stream_window;
    input(e, c.input);
    // The cases share one path, so the hop's window and the global counters run on between them
    // and are compared as differences. The six cases send nine cells in all.
    const int hop_window = hops_[1]->package_window;
    const uint64_t cells_before = stats_n_data_cells_packaged;
    const uint64_t bytes_before = stats_n_data_bytes_packaged;
    // Sending nothing, or stopping at a window, still counts as success. The null pointer sets no
    // cell limit.
    EXPECT_EQ(connection_edge_package_raw_inbuf(e, c.package_partial, nullptr), 0);
    std::vector<size_t> lengths;
    for (const DeliveredCell &d : delivered_forward()) {
      EXPECT_EQ(d.hop, 1);
      EXPECT_EQ(d.rh.command, RELAY_COMMAND_DATA);
      EXPECT_EQ(d.rh.stream_id, id);
      lengths.push_back(d.body.size());
    }
    size_t sent = 0;
    for (size_t n : lengths)
      sent += n;
    EXPECT_EQ(lengths, c.cells) << c.input << " bytes, partial " << c.package_partial;
    EXPECT_EQ(buf_datalen(e->base_.inbuf), c.input - sent);
    EXPECT_EQ(e->package_window, c.stream_window - int(lengths.size()));
    EXPECT_EQ(hops_[1]->package_window, hop_window - int(lengths.size()));
    // The window charged is that of the hop the stream ends at; hop 0 merely passes the cells on
    // and keeps its 1000.
    EXPECT_EQ(hops_[0]->package_window, 1000);
    EXPECT_EQ(stats_n_data_cells_packaged - cells_before, lengths.size());
    EXPECT_EQ(stats_n_data_bytes_packaged - bytes_before, sent);
    EXPECT_EQ(bool(connection_is_reading(&e->base_)), c.still_reading);
    ++id;
  }
}

// Packaged DATA cells leave byte-exact too: a short last cell is zero
// after its body, whatever the stack held before.
TEST_F(RelaySend, PackagedCellsLeaveByteExactWithZerosAfterAShortBody)
{
  build(2);
  std::vector<HopModel> model;
  for (int i = 0; i < 2; ++i)
    model.emplace_back(hop_keys(i));
  edge_connection_t *e = stream(5, 1);
  // 502 bytes make one full cell and one of 4, which leaves 494 bytes of the second to be zero.
  const std::string text = body_of(RELAY_PAYLOAD_SIZE + 4, 'p');
  buf_add(e->base_.inbuf, text.data(), text.size());
  {
    // Fills stack space that the next call may reuse, so padding left unset would probably show as
    // 0xee. Volatile keeps the compiler from dropping the writes.
    volatile uint8_t dirty[4 * CELL_MAX_NETWORK_SIZE];
    for (auto &b : dirty)
      b = 0xee;
  }
  EXPECT_EQ(connection_edge_package_raw_inbuf(e, 1, nullptr), 0);
  ASSERT_EQ(origin_->base_.n_chan_cells.n, 2);
  const packed_cell_t *queued = origin_->base_.n_chan_cells.head;
  // Both cells are still queued, and the models must be run in the order they were sent.
  for (const std::string &body : {text.substr(0, RELAY_PAYLOAD_SIZE), text.substr(RELAY_PAYLOAD_SIZE)}) {
    const auto expect = wire_form(model, 1, RELAY_COMMAND_DATA, 5, body);
    EXPECT_EQ(memcmp(queued->body, expect.data(), expect.size()), 0) << body.size();
    queued = queued->next;
  }
}

TEST_F(RelaySend, PackagingStopsAtTheCellLimitAndTheHopWindow)
{
  build(2);
  edge_connection_t *near = stream(1, 0);
  edge_connection_t *far = stream(2, 1);
  edge_connection_t *far2 = stream(3, 1);
  input(far, 5 * 498);
  // The limit is passed by pointer and counted down by each cell sent, so 2 ends at 0 with three
  // of the five cells' worth still buffered.
  int max_cells = 2;
  EXPECT_EQ(connection_edge_package_raw_inbuf(far, 0, &max_cells), 0);
  EXPECT_EQ(max_cells, 0);
  EXPECT_EQ(delivered_forward().size(), 2u);

  // The hop's window runs out: its streams stop, the other hop's do not.
  hops_[1]->package_window = 2;
  EXPECT_EQ(connection_edge_package_raw_inbuf(far, 0, nullptr), 0);
  EXPECT_EQ(delivered_forward().size(), 2u);
  EXPECT_EQ(hops_[1]->package_window, 0);
  EXPECT_FALSE(connection_is_reading(&far->base_));
  // far2 has sent nothing, yet it stops too, because it shares the exhausted hop window. near ends
  // at hop 0 and reads on.
  EXPECT_FALSE(connection_is_reading(&far2->base_));
  EXPECT_TRUE(connection_is_reading(&near->base_));
  EXPECT_EQ(buf_datalen(far->base_.inbuf), 498u);

  // A SENDME from that hop lets them read and send again.
  EXPECT_EQ(sendme_process_circuit_level(hops_[1], &origin_->base_), 0);
  // The SENDME adds 100 to the empty window, and the one full cell still waiting in far is
  // packaged within the same call, which leaves 99.
  EXPECT_EQ(hops_[1]->package_window, 99);
  EXPECT_TRUE(connection_is_reading(&far->base_));
  EXPECT_TRUE(connection_is_reading(&far2->base_));
  EXPECT_EQ(delivered_forward().size(), 1u);
}

TEST_F(RelaySend, AStreamWithoutACircuitEndsAsOneThatCannotAttach)
{
  build(1);
  edge_connection_t *e = stream(1);
  input(e, 600);
  // Detached by hand with input waiting. On a circuit these 600 bytes would leave as cells of 498
  // and 102; here they must stay in the buffer.
  e->on_circuit = nullptr;
  EXPECT_EQ(connection_edge_package_raw_inbuf(e, 1, nullptr), -1);
  EXPECT_EQ(e->end_reason, END_STREAM_REASON_CANT_ATTACH);
  EXPECT_EQ(buf_datalen(e->base_.inbuf), 600u);
}

TEST_F(RelaySend, OpenStreamsPackageWhatTheirSocketDelivers)
{
  build(3);
  edge_connection_t *e = stream(6, 2);
  const std::string sent = body_of(3 * 498 + 17, 'q');
  ASSERT_EQ(write(peers_.back(), sent.data(), sent.size()), ssize_t(sent.size()));
  std::string got;
  // The bytes may arrive over several turns of the loop, so each check takes the cells delivered
  // so far and appends them.
  ASSERT_TRUE(run_until([&] {
    for (const DeliveredCell &d : delivered_forward())
      got += d.body;
    return got.size() == sent.size();
  }));
  EXPECT_EQ(got, sent);
  // 1511 bytes take four cells, three of 498 and one of 17, so a window of 500 falls to 496.
  EXPECT_EQ(e->package_window, 496);
}

// ---- The address codec

TEST(AddressCodec, ItemsOfBothFamiliesAndOfUnknownTypes)
{
  zub_addr_t v4, v6, out;
  zub_addr_parse(&v4, "10.0.0.1");
  zub_addr_parse(&v6, "2001:db8::5");
  uint8_t buf[32];
  ASSERT_EQ(append_address_to_payload(buf, &v4), 6);
  // The explicit length is needed because the item contains zero bytes. It is type 4, length 4,
  // then the address in network order.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), std::string("\x04\x04\x0a\x00\x00\x01", 6));
  ASSERT_EQ(append_address_to_payload(buf + 6, &v6), 18);
  EXPECT_EQ(buf[6], 6);
  EXPECT_EQ(buf[7], 16);
  // Decoding returns the position just past one item, so the 18 bytes of the second item are left
  // for the next call.
  EXPECT_EQ(decode_address_from_payload(&out, buf, 24), buf + 6);
  EXPECT_STREQ(fmt_addr(&out), "10.0.0.1");
  EXPECT_EQ(decode_address_from_payload(&out, buf + 6, 18), buf + 24);
  EXPECT_STREQ(fmt_addr(&out), "2001:db8::5");

  zub_addr_t unspec;
  zub_addr_make_unspec(&unspec);
  EXPECT_EQ(append_address_to_payload(buf, &unspec), -1);

  // An item of unknown type is stepped over by its length byte, 2 + 1 = 3 bytes, and yields an
  // unspecified address, so a caller can go on to the items after it.
  const uint8_t other[] = {7, 1, 0};
  EXPECT_EQ(decode_address_from_payload(&out, other, 3), other + 3);
  EXPECT_EQ(zub_addr_family(&out), AF_UNSPEC);
}

TEST(AddressCodec, BadAndShortItemsAreRefusedWithoutReadingPastThem)
{
  const std::vector<std::vector<uint8_t>> good = {
      {4, 4, 10, 0, 0, 1},
      {6, 16, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
      {9, 2, 1, 2},
  };
  // Each length byte disagrees with its address family, while the bytes it promises are all there.
  // The refusal at full size is therefore due to the length and not to missing data.
  const std::vector<std::vector<uint8_t>> bad = {
      {4, 5, 10, 0, 0, 1, 2},
      {4, 3, 10, 0, 0},
      {6, 4, 10, 0, 0, 1},
      {6, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  zub_addr_t out;
  auto decode = [&](const std::vector<uint8_t> &bytes, size_t n) {
    // Exactly n bytes on the heap: a read past them is a sanitizer error.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    memcpy(copy.get(), bytes.data(), n);
    // The result is turned into an offset before returning, since the copy it points into is freed
    // with the lambda's scope. A null result becomes -1.
    const uint8_t *end = decode_address_from_payload(&out, copy.get(), int(n));
    return end ? end - copy.get() : -1;
  };
  for (const auto &item : good) {
    EXPECT_EQ(decode(item, item.size()), ptrdiff_t(item.size()));
    // Every proper prefix is tried, from no bytes at all to one short. {9, 2, 1, 2} needs four
    // bytes, so even an unknown type is refused at three.
    for (size_t n = 0; n < item.size(); ++n)
      EXPECT_EQ(decode(item, n), -1) << "type " << int(item[0]) << ", " << n << " bytes";
  }
  for (const auto &item : bad)
    for (size_t n = 0; n <= item.size(); ++n)
      EXPECT_EQ(decode(item, n), -1) << "type " << int(item[0]) << ", " << n << " bytes";
}

}  // namespace
