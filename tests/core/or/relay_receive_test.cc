// Relay cells coming in: recognised at their hop or passed on, over three
// hops both ways; what each command does to windows, streams and circuits
// at a relay and at the origin, as tables.
#include "core/or/relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/relay_crypto.h"
#include "core/or/circuitmux.h"
#include "core/or/relay_path.h"
#include "core/or/sendme.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

// Drives relay cells by hand through a circuit whose origin and relays live in one process. A test
// sends from one end, pops the cell off the sender's queue and hands it to the next receiver, so
// windows, queues and streams can be checked between steps. Cells towards the origin gain one
// layer per relay they pass, and to_origin adds those layers directly through the crypto when the
// relays between are not under test. The table tests reuse one circuit, so their loops set the
// windows or flags a row depends on before sending.
class RelayReceive : public RelayPath {
 protected:
  // Relay `from` sends a cell back; the relays before it add their layers
  // and the origin receives it.
  int to_origin(int from, uint8_t command, streamid_t id, const std::string &body = "")
  {
    // A null layer hint makes the relay send towards the origin, so the cell lands on its
    // p_chan_cells queue. The relay's own layer is already on it, and the loop below starts at
    // `from - 1`: for `from` = 1 only relay 0 adds a layer, and for `from` = 0 the loop does not
    // run.
    or_circuit_t *relay = relays_[size_t(from)];
    EXPECT_EQ(relay_send_command_from_edge(id, &relay->base_, command, body.data(), body.size(),
                                           nullptr),
              0);
    cell_t cell = pop(&relay->p_chan_cells);
    // The pop went straight to the queue, so the circuit's cell count in the mux has to be brought
    // back in line with it.
    update_circuit_on_cmux(&relay->base_, CELL_DIRECTION_IN);
    for (int j = from - 1; j >= 0; --j) {
      char unused = 0;
      EXPECT_EQ(relay_decrypt_cell(&relays_[size_t(j)]->base_, &cell, CELL_DIRECTION_IN, nullptr,
                                   &unused),
                0);
    }
    return circuit_receive_relay_cell(&cell, &origin_->base_, CELL_DIRECTION_IN);
  }
  // Gives relay i a next hop on a fake channel.
  void extend_relay(int i) { circuit_set_n_circid_chan(&relays_[size_t(i)]->base_, circid_t(200 + i), chan()); }
  // Peeks instead of draining, so the stream's output stays in place and still counts towards its
  // limits. An empty buffer gives an empty string.
  static std::string outbuf(edge_connection_t *e)
  {
    std::string s(buf_datalen(e->base_.outbuf), '\0');
    buf_peek(e->base_.outbuf, s.data(), s.size());
    return s;
  }
};

TEST_F(RelayReceive, ACellIsPassedOnUntilItsHopRecognisesItBothWays)
{
  build(3);
  extend_relay(0);
  extend_relay(1);
  // Both ends use stream ID 9, since a data cell finds its stream by that ID: the exit's end sits
  // on relay 2, the client's on hop 2.
  edge_connection_t *exit = stream(9, -1, 2);
  edge_connection_t *client = stream(9, 2);
  const std::string body = "forward body";
  // These counters are process-wide and other tests move them too, so the checks compare
  // differences.
  const uint64_t relayed = stats_n_relay_cells_relayed;
  const uint64_t delivered = stats_n_relay_cells_delivered;

  ASSERT_EQ(relay_send_command_from_edge(9, &origin_->base_, RELAY_COMMAND_DATA, body.data(),
                                         body.size(), hops_[2]),
            0);
  cell_t cell = pop(&origin_->base_.n_chan_cells);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(circuit_receive_relay_cell(&cell, &relays_[size_t(i)]->base_, CELL_DIRECTION_OUT), 0);
    if (i < 2) {
      // Passed on under the next hop's ID, not read here.
      ASSERT_EQ(relays_[size_t(i)]->base_.n_chan_cells.n, 1);
      cell = pop(&relays_[size_t(i)]->base_.n_chan_cells);
      EXPECT_EQ(cell.circ_id, circid_t(200 + i));
      // A relay that passes a cell on does not charge its own circuit window; only the hop that
      // reads the data does.
      EXPECT_EQ(relays_[size_t(i)]->base_.deliver_window, 1000);
    }
  }
  EXPECT_EQ(outbuf(exit), body);
  // One data cell costs one from the circuit's window and one from the stream's: 1000 to 999 and
  // 500 to 499.
  EXPECT_EQ(relays_[2]->base_.deliver_window, 999);
  EXPECT_EQ(exit->deliver_window, 499);
  EXPECT_EQ(stats_n_relay_cells_delivered - delivered, 1u);

  // Back: the exit's cell passes the two relays before it.
  const std::string back = "backward body";
  ASSERT_EQ(relay_send_command_from_edge(9, &relays_[2]->base_, RELAY_COMMAND_DATA, back.data(),
                                         back.size(), nullptr),
            0);
  cell = pop(&relays_[2]->p_chan_cells);
  for (int i = 1; i >= 0; --i) {
    ASSERT_EQ(circuit_receive_relay_cell(&cell, &relays_[size_t(i)]->base_, CELL_DIRECTION_IN), 0);
    ASSERT_EQ(relays_[size_t(i)]->p_chan_cells.n, 1);
    cell = pop(&relays_[size_t(i)]->p_chan_cells);
    EXPECT_EQ(cell.circ_id, circid_t(100 + i));
  }
  ASSERT_EQ(circuit_receive_relay_cell(&cell, &origin_->base_, CELL_DIRECTION_IN), 0);
  EXPECT_EQ(outbuf(client), back);
  // The origin keeps a delivery window per hop, so data from the third hop is charged there and
  // the second hop's window stays at 1000.
  EXPECT_EQ(hops_[2]->deliver_window, 999);
  EXPECT_EQ(hops_[1]->deliver_window, 1000);
  EXPECT_EQ(origin_->n_delivered_read_circ_bw, back.size());
  // The four passed on are relays 0 and 1 in each direction; the two sent are the origin's data
  // cell and the exit's.
  EXPECT_EQ(stats_n_relay_cells_relayed - relayed, 4u + 2u);  // 4 passed on, 2 sent
  for (int i = 0; i < 3; ++i)
    update_circuit_on_cmux(&relays_[size_t(i)]->base_, CELL_DIRECTION_IN);
}

// A relay cell passed on in its link's wire form leaves exactly as the
// host-form path queues it: in order, under the next hop's ID, between links
// of either ID width and both ways, with a cell read here among them.
TEST_F(RelayReceive, CellsPassedOnInWireFormLeaveAsInHostForm)
{
  const struct {
    int arrive_wide, leave_wide;
    cell_direction_t direction;
  } cases[] = {{1, 1, CELL_DIRECTION_OUT}, {1, 0, CELL_DIRECTION_OUT},
               {0, 1, CELL_DIRECTION_OUT}, {0, 0, CELL_DIRECTION_OUT},
               {1, 1, CELL_DIRECTION_IN},  {0, 1, CELL_DIRECTION_IN},
               {1, 0, CELL_DIRECTION_IN}};
  // Both circuits and the client side below start from these keys. The same payload then gets the
  // same cipher stream in either form, and the results can be compared byte for byte.
  const std::string keys = hop_keys(0);
  constexpr int kCells = 6, kReadHere = 3;
  for (const auto &c : cases) {
    const bool out = c.direction == CELL_DIRECTION_OUT;
    SCOPED_TRACE(std::string(out ? "out" : "in") + " from " +
                 (c.arrive_wide ? "wide" : "narrow") + " to " + (c.leave_wide ? "wide" : "narrow"));
    channel_t *arrive = chan(c.arrive_wide), *leave = chan(c.leave_wide);
    // Two circuits with the same keys: [0] takes host cells, [1] wire cells.
    or_circuit_t *circs[2];
    // The queue a cell must leave by: towards the next hop when going out, towards the previous
    // hop when going in.
    cell_queue_t *queues[2];
    for (int k = 0; k < 2; ++k) {
      or_circuit_t *r = or_circuit_new(0, nullptr);
      r->base_.purpose = CIRCUIT_PURPOSE_OR;
      r->base_.state = CIRCUIT_STATE_OPEN;
      ASSERT_EQ(relay_crypto_init(&r->crypto, keys.data(), keys.size(), 0, 0), 0);
      // IDs on the previous hop's side are 300 and 301, on the next hop's side 400 and 401. The
      // arriving channel takes the previous side for outward cells and the next side for inward
      // ones.
      circuit_set_p_circid_chan(r, circid_t(300 + k), out ? arrive : leave);
      circuit_set_n_circid_chan(&r->base_, circid_t(400 + k), out ? leave : arrive);
      circs[k] = r;
      queues[k] = out ? &r->base_.n_chan_cells : &r->p_chan_cells;
    }
    // Stands in for the client. Its cipher and digest run on from cell to cell, so a cell is
    // encrypted once and then copied to both circuits; encrypting per circuit would put the relays
    // out of step.
    relay_crypto_t origin{};
    ASSERT_EQ(relay_crypto_init(&origin, keys.data(), keys.size(), 0, 0), 0);
    const uint64_t cells_before = get_total_cells_allocated();
    const uint64_t delivered = stats_n_relay_cells_delivered;

    for (int i = 0; i < kCells; ++i) {
      cell_t cell;
      memset(&cell, 0, sizeof(cell));
      cell.command = i % 2 ? CELL_RELAY_EARLY : CELL_RELAY;
      // The pattern keeps the recognized field, bytes 1 and 2, from being zero: cell 0 has 2 and 3
      // there. Outward cells other than the fourth are therefore not taken as this relay's own.
      for (size_t j = 0; j < CELL_PAYLOAD_SIZE; ++j)
        cell.payload[j] = uint8_t(i * 31 + j + 1);
      if (out) {
        // The fourth outward cell is a real DROP with a valid digest, so the relay reads it in the
        // middle of the run. The cells after it show that the cipher state still matches in both
        // forms.
        if (i == kReadHere) {
          relay_header_t rh{};
          rh.command = RELAY_COMMAND_DROP;
          memset(cell.payload, 0, sizeof(cell.payload));
          relay_header_pack(cell.payload, &rh);
          relay_set_digest(origin.f_digest, &cell);
        }
        crypto_cipher_crypt_inplace(origin.f_crypto, reinterpret_cast<char *>(cell.payload),
                                    CELL_PAYLOAD_SIZE);
      }
      cell.circ_id = out ? 300 : 400;
      // Receiving works on the cell in place, so the host-form circuit gets a copy and the wire
      // form is packed from the untouched one.
      cell_t host = cell;
      ASSERT_EQ(circuit_receive_relay_cell(&host, &circs[0]->base_, c.direction), 0);
      cell.circ_id = out ? 301 : 401;
      // The receiving call takes over this packed cell: the test does not free it, and the
      // allocation count below includes it only if it was queued.
      packed_cell_t *wire = packed_cell_new();
      cell_pack(wire, &cell, c.arrive_wide);
      ASSERT_EQ(circuit_receive_packed_relay_cell(wire, c.arrive_wide, &circs[1]->base_,
                                                  c.direction),
                0);
    }

    // Going out, five of the six cells are passed on and one is read by each circuit, hence two
    // deliveries. Going in, a relay only adds its layer, so all six pass.
    const int passed = out ? kCells - 1 : kCells;
    EXPECT_EQ(stats_n_relay_cells_delivered - delivered, out ? 2u : 0u);
    EXPECT_EQ(queues[0]->n, passed);
    EXPECT_EQ(queues[1]->n, passed);
    EXPECT_EQ(circuitmux_num_cells_for_circuit(leave->cmux, &circs[1]->base_), unsigned(passed));
    // Queued cells are the only ones left allocated: 10 going out, 12 going in. The wire cell that
    // was read must have been released as well.
    EXPECT_EQ(get_total_cells_allocated(), cells_before + 2 * uint64_t(passed));
    // The two circuits have different IDs, so the comparison starts after the ID, four bytes on a
    // wide link and two on a narrow one. Command and payload must be equal.
    const size_t id_len = c.leave_wide ? 4 : 2;
    for (int i = 0; i < passed; ++i) {
      packed_cell_t *host = cell_queue_pop(queues[0]);
      packed_cell_t *wire = cell_queue_pop(queues[1]);
      EXPECT_EQ(packed_cell_get_circid(host, c.leave_wide), out ? 400u : 300u);
      EXPECT_EQ(packed_cell_get_circid(wire, c.leave_wide), out ? 401u : 301u);
      EXPECT_EQ(memcmp(host->body + id_len, wire->body + id_len, sizeof(wire->body) - id_len), 0)
          << "cell " << i;
      packed_cell_free(host);
      packed_cell_free(wire);
    }
    // The queues were emptied by hand, so the mux is told before the next case.
    for (or_circuit_t *r : circs)
      update_circuit_on_cmux(&r->base_, c.direction);
    relay_crypto_clear(&origin);
  }
}

// Runs cells from the origin into a single relay and checks the return value, three windows and
// the SENDMEs sent back. A result of 0 covers cells that are quietly dropped as well as those
// acted on; -1 is a refusal that leaves the windows unchanged.
TEST_F(RelayReceive, WindowsAndCommandsAtARelay)
{
  build(1);
  edge_connection_t *exit = stream(5, -1, 0);
  circuit_t *relay = &relays_[0]->base_;
  struct Case {
    const char *what;
    int circ_deliver, circ_package, stream_package;
    uint8_t command;
    streamid_t stream;
    int result;
    int circ_deliver_after, circ_package_after, stream_package_after;
    int sendmes_back;
  };
  // A circuit SENDME adds 100 and a stream SENDME adds 50, and neither may lift a window past its
  // start: 900 becomes 1000, but 901 would become 1001 and is refused; likewise 450 becomes 500
  // and 451 is refused. In the other direction, data that brings the circuit's delivery window
  // down to 900 sends one SENDME and restores 1000. The circuit is charged even when the stream ID
  // is 0 or unknown.
  const Case cases[] = {
      {"901 to 900 owes one SENDME", 901, 1000, 500, RELAY_COMMAND_DATA, 5, 0, 1000, 1000, 500, 1},
      {"902 to 901 owes none", 902, 1000, 500, RELAY_COMMAND_DATA, 5, 0, 901, 1000, 500, 0},
      {"data for stream 0 charges the circuit", 901, 1000, 500, RELAY_COMMAND_DATA, 0, 0, 1000,
       1000, 500, 1},
      {"data for no stream", 1000, 1000, 500, RELAY_COMMAND_DATA, 77, 0, 999, 1000, 500, 0},
      {"circuit SENDME at 900", 1000, 900, 500, RELAY_COMMAND_SENDME, 0, 0, 1000, 1000, 500, 0},
      {"circuit SENDME at 901", 1000, 901, 500, RELAY_COMMAND_SENDME, 0, -1, 1000, 901, 500, 0},
      {"stream SENDME at 450", 1000, 1000, 450, RELAY_COMMAND_SENDME, 5, 0, 1000, 1000, 500, 0},
      {"stream SENDME at 451", 1000, 1000, 451, RELAY_COMMAND_SENDME, 5, -1, 1000, 1000, 451, 0},
      {"CONNECTED on an open stream", 1000, 1000, 500, RELAY_COMMAND_CONNECTED, 5, -1, 1000, 1000,
       500, 0},
      {"RESOLVED on an open stream", 1000, 1000, 500, RELAY_COMMAND_RESOLVED, 5, -1, 1000, 1000,
       500, 0},
      {"END with stream 0", 1000, 1000, 500, RELAY_COMMAND_END, 0, 0, 1000, 1000, 500, 0},
      {"EXTENDED at a relay", 1000, 1000, 500, RELAY_COMMAND_EXTENDED2, 0, 0, 1000, 1000, 500, 0},
      {"TRUNCATED at a relay", 1000, 1000, 500, RELAY_COMMAND_TRUNCATED, 0, 0, 1000, 1000, 500, 0},
      {"DROP", 1000, 1000, 500, RELAY_COMMAND_DROP, 0, 0, 1000, 1000, 500, 0},
      {"an unknown command", 1000, 1000, 500, 99, 5, 0, 1000, 1000, 500, 0},
      {"onion-service commands go to their layer", 1000, 1000, 500,
       RELAY_COMMAND_ESTABLISH_INTRO, 0, 0, 1000, 1000, 500, 0},
  };
  for (const Case &c : cases) {
    relay->deliver_window = c.circ_deliver;
    relay->package_window = c.circ_package;
    exit->package_window = c.stream_package;
    // Reset for each row, so a data cell leaves 499, well above the 450 at which a stream SENDME
    // falls due. What comes back can then only be the circuit's.
    exit->deliver_window = 500;
    EXPECT_EQ(to_first_relay(c.command, c.stream), c.result) << c.what;
    EXPECT_EQ(relay->deliver_window, c.circ_deliver_after) << c.what;
    EXPECT_EQ(relay->package_window, c.circ_package_after) << c.what;
    EXPECT_EQ(exit->package_window, c.stream_package_after) << c.what;
    int sendmes = 0;
    for (const DeliveredCell &d : delivered_backward(0)) {
      EXPECT_EQ(d.rh.command, RELAY_COMMAND_SENDME) << c.what;
      EXPECT_EQ(d.rh.stream_id, 0) << c.what;
      ++sendmes;
    }
    EXPECT_EQ(sendmes, c.sendmes_back) << c.what;
    EXPECT_FALSE(exit->base_.marked_for_close) << c.what;
  }
  EXPECT_EQ(exit->deliver_window, 500);
}

// The circuit window and the stream window part ways here. Circuit SENDMEs go out while the
// application reads nothing, so the 500 cells are not stopped by the circuit, but the stream's
// window is not refilled.
TEST_F(RelayReceive, AnApplicationThatDoesNotReadGetsNoMoreThanItsWindow)
{
  build(1);
  edge_connection_t *exit = stream(5, -1, 0);
  const std::string full(RELAY_PAYLOAD_SIZE, 'z');
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(to_first_relay(RELAY_COMMAND_DATA, 5, full), 0) << i;
  // Nothing read it: its output is far past the mark, so it owed no SENDME.
  EXPECT_TRUE(connection_outbuf_too_full(&exit->base_));
  EXPECT_EQ(exit->deliver_window, 0);
  for (const DeliveredCell &d : delivered_backward(0))
    EXPECT_EQ(d.rh.stream_id, 0);
  // With the stream's window at 0, the 501st cell breaks the protocol, and the negative reason
  // tells the caller to close the circuit.
  EXPECT_EQ(to_first_relay(RELAY_COMMAND_DATA, 5, full), -END_CIRC_REASON_ZUBPROTOCOL);
}

TEST_F(RelayReceive, AnEndClosesItsStreamOnceItsOutputIsWritten)
{
  build(1);
  edge_connection_t *exit = stream(5, -1, 0);
  const char done = END_STREAM_REASON_DONE;
  EXPECT_EQ(to_first_relay(RELAY_COMMAND_END, 5, std::string(&done, 1)), 0);
  // The stream is marked at once but held open until its output is flushed. Counting the END as
  // sent keeps the close from answering with another one, and the flag on the reason records that
  // the other side ended it.
  EXPECT_TRUE(exit->base_.marked_for_close);
  EXPECT_TRUE(exit->base_.hold_open_until_flushed);
  EXPECT_TRUE(exit->edge_has_sent_end);
  EXPECT_EQ(exit->end_reason, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE);
}

TEST_F(RelayReceive, ExtendsMustArriveEarly)
{
  build(1);
  update_approx_time(time(nullptr));  // the warning's rate limit reads the clock
  LogCapture logs;
  // With no early cells left, the origin sends the EXTEND2 as a plain RELAY cell. The relay drops
  // it and returns 0, so the circuit survives.
  origin_->remaining_relay_early_cells = 0;
  EXPECT_EQ(to_first_relay(RELAY_COMMAND_EXTEND2, 0, "junk"), 0);
  EXPECT_TRUE(logs.contains("EXTEND cell received, but not via RELAY_EARLY. Dropping."));
  EXPECT_TRUE(logs.contains("(We have dropped"));
  // Early, it reaches the extension, which refuses what it cannot parse.
  origin_->remaining_relay_early_cells = 1;
  EXPECT_LT(to_first_relay(RELAY_COMMAND_EXTEND2, 0, "junk"), 0);
}

TEST_F(RelayReceive, ATruncateEndsTheNextHopAndIsAnswered)
{
  build(1);
  extend_relay(0);
  // Kept before the TRUNCATE is sent, because handling it clears the circuit's n_chan and the
  // DESTROY has to be looked for on this channel.
  channel_t *next = relays_[0]->base_.n_chan;
  const char reason = END_CIRC_REASON_FINISHED;
  EXPECT_EQ(to_first_relay(RELAY_COMMAND_TRUNCATE, 0, std::string(&reason, 1)), 0);
  EXPECT_EQ(relays_[0]->base_.n_chan, nullptr);
  // A DESTROY for the old next hop, waiting or written already.
  const bool written = fake_of(next)->n_written > 0 && fake_of(next)->last_written[4] == CELL_DESTROY;
  EXPECT_TRUE(written || circuitmux_count_queued_destroy_cells(next, next->cmux) == 1);
  const auto back = delivered_backward(0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].rh.command, RELAY_COMMAND_TRUNCATED);
  // The answer carries the relay's own reason, REQUESTED, and not the FINISHED that the TRUNCATE
  // brought.
  EXPECT_EQ(back[0].body, std::string(1, char(END_CIRC_REASON_REQUESTED)));
}

// What a cell arriving on a relay's circuit makes of its previous link's
// use: raised, never lowered, and left alone on a client's one-hop tunnel.
TEST_F(RelayReceive, ACellRaisesWhatItsLinkIsUsedFor)
{
  build(1);
  const channel_usage_info_t none = CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS,
                             circs = CHANNEL_USED_FOR_FULL_CIRCS,
                             traffic = CHANNEL_USED_FOR_USER_TRAFFIC;
  // A plain RELAY cell counts as user traffic and a RELAY_EARLY cell only as a full circuit. On a
  // client's channel the next hop decides: without one the use stays as it was, with one the cell
  // counts as on any other link.
  const struct {
    bool client, next_hop;
    channel_usage_info_t before;
    uint8_t command;
    channel_usage_info_t after;
  } cases[] = {
      {false, false, none, CELL_RELAY_EARLY, circs},
      {false, false, none, CELL_RELAY, traffic},
      {false, false, circs, CELL_RELAY_EARLY, circs},
      {false, false, circs, CELL_RELAY, traffic},
      {false, false, traffic, CELL_RELAY_EARLY, traffic},
      {false, false, traffic, CELL_RELAY, traffic},
      {true, false, none, CELL_RELAY_EARLY, none},
      {true, false, circs, CELL_RELAY, circs},
      {true, true, none, CELL_RELAY_EARLY, circs},
      {true, true, circs, CELL_RELAY, traffic},
  };
  channel_t *p_chan = relays_[0]->p_chan;
  for (const auto &c : cases) {
    p_chan->is_client = c.client;
    p_chan->channel_usage = c.before;
    if (c.next_hop)
      extend_relay(0);
    else
      circuit_set_n_circid_chan(&relays_[0]->base_, 0, nullptr);
    // A cell this hop reads and drops.
    ASSERT_EQ(relay_send_command_from_edge(0, &origin_->base_, RELAY_COMMAND_DROP, "", 0,
                                           hops_[0]),
              0);
    cell_t cell = pop(&origin_->base_.n_chan_cells);
    // The command lies outside the encrypted payload, so it can be changed after sending and the
    // hop still recognises the cell.
    cell.command = c.command;
    EXPECT_EQ(circuit_receive_relay_cell(&cell, &relays_[0]->base_, CELL_DIRECTION_OUT), 0);
    EXPECT_EQ(p_chan->channel_usage, c.after)
        << c.client << c.next_hop << " " << c.before << " " << int(c.command);
  }
  // The last row leaves the channel marked as a client's and the circuit extended; both are undone
  // before the fixture is torn down.
  p_chan->is_client = 0;
  circuit_set_n_circid_chan(&relays_[0]->base_, 0, nullptr);
}

TEST_F(RelayReceive, CellsThatGoNowhereCloseTheCircuit)
{
  build(1);
  // Not recognised and no next hop.
  cell_t cell = {};
  cell.command = CELL_RELAY;
  cell.payload[1] = 0x55;  // recognized field not zero
  EXPECT_EQ(circuit_receive_relay_cell(&cell, &relays_[0]->base_, CELL_DIRECTION_OUT),
            -END_CIRC_REASON_ZUBPROTOCOL);
  // A length past the body.
  cell_t bad = {};
  relay_header_t rh = {};
  rh.command = RELAY_COMMAND_DATA;
  rh.stream_id = 1;
  // One byte more than a relay cell's body can hold, the smallest length that must be refused.
  rh.length = RELAY_PAYLOAD_SIZE + 1;
  relay_header_pack(bad.payload, &rh);
  // Adds the digest and the hop's layer, so the relay recognises the cell and gets as far as its
  // length. Otherwise it would fail as unrecognised, with the same reason as the case above.
  relay_encrypt_cell_outbound(&bad, origin_, hops_[0]);
  EXPECT_EQ(circuit_receive_relay_cell(&bad, &relays_[0]->base_, CELL_DIRECTION_OUT),
            -END_CIRC_REASON_ZUBPROTOCOL);
  // At the origin a cell no hop recognises fails the crypto.
  cell_t junk = {};
  junk.payload[1] = 0x55;
  EXPECT_EQ(circuit_receive_relay_cell(&junk, &origin_->base_, CELL_DIRECTION_IN),
            -END_CIRC_REASON_INTERNAL);
  // A closing circuit drops everything.
  relays_[0]->base_.marked_for_close = 1;
  EXPECT_EQ(circuit_receive_relay_cell(&cell, &relays_[0]->base_, CELL_DIRECTION_OUT), 0);
  relays_[0]->base_.marked_for_close = 0;
}

// The origin keeps package windows per hop: a SENDME from the second hop refills that hop alone,
// and the first stays at 1000. Commands meant for relays, BEGIN and TRUNCATE, are ignored with 0.
TEST_F(RelayReceive, SendmesAndRepliesAtTheOrigin)
{
  build(2);
  edge_connection_t *client = stream(3, 1);
  struct Case {
    const char *what;
    int hop_package;
    uint8_t command;
    streamid_t stream;
    int result;
    int hop_package_after;
  };
  const Case cases[] = {
      {"circuit SENDME at 900", 900, RELAY_COMMAND_SENDME, 0, 0, 1000},
      {"circuit SENDME at 901", 901, RELAY_COMMAND_SENDME, 0, -1, 901},
      {"BEGIN at the origin", 1000, RELAY_COMMAND_BEGIN, 3, 0, 1000},
      {"TRUNCATE at the origin", 1000, RELAY_COMMAND_TRUNCATE, 0, 0, 1000},
      {"SENDME for a stream with a full window", 1000, RELAY_COMMAND_SENDME, 3, -1, 1000},
  };
  for (const Case &c : cases) {
    hops_[1]->package_window = c.hop_package;
    EXPECT_EQ(to_origin(1, c.command, c.stream), c.result) << c.what;
    EXPECT_EQ(hops_[1]->package_window, c.hop_package_after) << c.what;
    EXPECT_EQ(hops_[0]->package_window, 1000) << c.what;
  }
  EXPECT_FALSE(client->base_.marked_for_close);
}

TEST_F(RelayReceive, BeginsReachTheExitCodeWhichANonRelayRefuses)
{
  build(1);
  // The explicit length of 15 keeps the terminating NUL in the body: 14 characters of address and
  // port, then the zero byte.
  EXPECT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 4, std::string("example.com:80\0", 15)), 0);
  EXPECT_EQ(to_first_relay(RELAY_COMMAND_BEGIN_DIR, 6), 0);
  const auto back = delivered_backward(0);
  // Both requests return 0, so the circuit stays up; the refusals travel back as END cells on the
  // streams that asked, in the order they were sent.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].rh.command, RELAY_COMMAND_END);
  EXPECT_EQ(back[0].rh.stream_id, 4);
  EXPECT_EQ(back[0].body, std::string(1, char(END_STREAM_REASON_EXITPOLICY)));
  EXPECT_EQ(back[1].rh.stream_id, 6);
  EXPECT_EQ(back[1].body, std::string(1, char(END_STREAM_REASON_EXITPOLICY)));
  // The circuit is given a directory request ID even though the request itself was refused.
  EXPECT_NE(relays_[0]->base_.dirreq_id, 0u);
}

}  // namespace
