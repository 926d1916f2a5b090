// TLS channels over real loopback sockets: the link handshake up to where
// authentication would start, refused connects, and which cells the front
// doors let in before the link is open.
#include "tls_link_pair.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/or/cell.h"
#include "core/or/channel_listener.h"
#include "core/or/channeltls_internal.h"
#include "core/or/or_handshake_state.h"
#include "core/or/relay.h"
#include "lib/buf/buffers.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

TEST_F(TlsLinkPair, BothEndsAgreeOnTheHighestVersionAndTheClientWantsProof)
{
  LogCapture log(LOG_INFO);
  channel_t *out = connect();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(channel_is_outgoing(out));
  EXPECT_TRUE(channel_is_local(out));
  or_connection_t *server = accept_peer();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->chan, nullptr);
  channel_t *in = channel_tls_to_base(server->chan);
  EXPECT_TRUE(channel_is_incoming(in));
  ASSERT_NE(channel_tls_get_listener(), nullptr);
  EXPECT_EQ(channel_tls_get_listener()->n_accepted, 1u);

  // The responder answers VERSIONS (3, 4, 5) with its own and its NETINFO;
  // the initiator, shown no proof of identity, refuses to open. Both
  // happen within one turn of the loop, before the responder sees the
  // close.
  ASSERT_TRUE(run_until([&] { return server->link_proto != 0; }));
  EXPECT_EQ(server->link_proto, 5);
  EXPECT_TRUE(server->wide_circ_ids);
  EXPECT_TRUE(in->wide_circ_ids);
  EXPECT_TRUE(in->padding_enabled);
  EXPECT_EQ(server->base_.state, OR_CONN_STATE_OR_HANDSHAKING_V3);
  EXPECT_EQ(in->state, CHANNEL_STATE_OPENING);
  ASSERT_TRUE(run_until([&] { return log.contains("Got a NETINFO cell from server, but no "
                                                  "authentication.  Closing the connection."); }));
  EXPECT_TRUE(log.contains("; Sending cells: VERSIONS CERTS AUTH_CHALLENGE NETINFO"));
  EXPECT_TRUE(log.contains("Negotiated version 5 with "));
  EXPECT_TRUE(log.contains("; Waiting for CERTS cell"));
  EXPECT_FALSE(log.contains("Bug:"));
}

TEST_F(TlsLinkPair, AConnectThatFailsIsRememberedForAMinute)
{
  // Nothing listens here any more.
  close(listen_fd);
  listen_fd = -1;
  LogCapture log(LOG_INFO);
  channel_t *out = connect();
  if (out) {
    ASSERT_TRUE(run_until([] { return connection_or_connect_failure_map_size() == 1; }));
  }
  EXPECT_EQ(connection_or_connect_failure_map_size(), 1u);
  EXPECT_EQ(connect(), nullptr);
  EXPECT_TRUE(log.contains("because we failed earlier. Refusing."));
}

// A client that cannot reach a relay leaves it out of its paths; entries
// it was configured with are tried again by their own rules instead.
TEST_F(TlsLinkPair, AClientsFailedConnectMarksTheRelayDown)
{
  close(listen_fd);
  listen_fd = -1;
  HookRestore<connection_or_hooks_t> restore(connection_or_hooks());
  static std::vector<std::string> down;
  static int constrained;
  down.clear();
  connection_or_hooks()->router_set_status = [](const char *digest, int up) {
    if (!up)
      down.emplace_back(digest, DIGEST_LEN);
  };
  connection_or_hooks()->entry_list_is_constrained = [](const or_options_t *) {
    return constrained;
  };
  for (constrained = 1; constrained >= 0; --constrained) {
    const std::string id(DIGEST_LEN, char('A' + constrained));
    const size_t failures = connection_or_connect_failure_map_size();
    if (connect(id.data())) {
      ASSERT_TRUE(run_until([&] { return connection_or_connect_failure_map_size() > failures; }));
    }
    EXPECT_EQ(down, constrained ? std::vector<std::string>() : std::vector<std::string>{id});
  }
}

// Before the link opens only VERSIONS and NETINFO pass the fixed-cell door.
TEST_F(TlsLinkPair, CellsForCircuitsBeforeOpenCloseTheConnection)
{
  struct Row {
    uint8_t command;
    bool closes;
  } rows[] = {
      {CELL_CREATE, true}, {CELL_RELAY, true}, {CELL_PADDING, true}, {CELL_NETINFO, false},
  };
  for (const Row &r : rows) {
    ASSERT_NE(connect(), nullptr);
    or_connection_t *server = accept_peer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return server->link_proto != 0; }));
    LogCapture log;
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = r.command;
    channel_tls_handle_cell(&cell, server);
    EXPECT_EQ(bool(server->base_.marked_for_close), r.closes) << int(r.command);
    EXPECT_EQ(log.contains("Received unexpected cell command " + std::to_string(r.command) +
                           " in chan state opening / conn state handshaking (Zub, v3 handshake); "
                           "closing the connection."),
              r.closes)
        << int(r.command);
    // On a marked connection every cell is dropped without a word.
    log.clear();
    channel_tls_handle_cell(&cell, server);
    if (r.closes) {
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

// Cells each way on an open link, counted and checked in order where the
// dispatcher would take them.
struct Received {
  std::vector<uint32_t> seq;
  int damaged = 0;  // cells whose ID, command or payload is not as sent
};
Received received[2];
// Each cell's payload: its sequence number, then bytes that follow from it,
// so a cell put together wrongly from the input's pieces shows.
void fill_payload(uint8_t *payload, uint32_t seq)
{
  memcpy(payload, &seq, 4);
  for (size_t i = 4; i < CELL_PAYLOAD_SIZE; ++i)
    payload[i] = uint8_t(seq + i);
}
// Appends a cell of circuit 7 with payload `seq` to `wire`, in wire form.
void append_wire_cell(std::string &wire, uint8_t command, uint32_t seq, int wide_circ_ids)
{
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = command;
  cell.circ_id = 7;
  fill_payload(cell.payload, seq);
  packed_cell_t packed;
  cell_pack(&packed, &cell, wide_circ_ids);
  wire.append(reinterpret_cast<const char *>(packed.body), get_cell_network_size(wide_circ_ids));
}
void count_cell(channel_t *chan, cell_t *cell)
{
  uint32_t seq;
  memcpy(&seq, cell->payload, 4);
  Received &r = received[channel_is_outgoing(chan) ? 0 : 1];
  r.seq.push_back(seq);
  uint8_t expected[CELL_PAYLOAD_SIZE];
  fill_payload(expected, seq);
  if (cell->circ_id != 7 || cell->command != CELL_RELAY ||
      memcmp(cell->payload, expected, sizeof(expected)))
    ++r.damaged;
}

TEST_F(TlsLinkPair, AnOpenLinkCarriesCellsBothWaysInOrderAndClosesBothEnds)
{
  LogCapture log(LOG_INFO);
  auto [client, server] = open_pair();
  ASSERT_NE(client, nullptr);
  channel_t *out = channel_tls_to_base(client->chan);
  channel_t *in = channel_tls_to_base(server->chan);
  EXPECT_EQ(out->state, CHANNEL_STATE_OPEN);
  EXPECT_EQ(in->state, CHANNEL_STATE_OPEN);
  // The responder saw no proof: its peer is a client.
  EXPECT_TRUE(channel_is_client(in));
  EXPECT_FALSE(channel_is_client(out));
  EXPECT_EQ(client->handshake_state, nullptr);
  EXPECT_EQ(server->handshake_state, nullptr);
  EXPECT_TRUE(log.contains("Got good NETINFO cell from "));

  received[0] = received[1] = Received();
  for (channel_t *c : {out, in})
    channel_set_cell_handlers(c, count_cell, nullptr);
  constexpr uint32_t N = 10000;
  const uint64_t in_before = in->n_bytes_recved, out_before = out->n_bytes_recved;
  uint32_t sent = 0;
  // Writes stop at the high-water mark, as the scheduler would.
  auto all_received = [&] {
    while (sent < N && channel_num_cells_writeable(out) > 0 &&
           channel_num_cells_writeable(in) > 0) {
      for (channel_t *c : {out, in}) {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = CELL_RELAY;
        cell.circ_id = 7;
        fill_payload(cell.payload, sent);
        c->write_cell(c, &cell);
      }
      ++sent;
    }
    return received[0].seq.size() == N && received[1].seq.size() == N;
  };
  // Each pass waits for the sockets (a busy machine delays the bytes; a
  // count of passes that never wait runs out first), but a stalled link
  // still ends the wait after a bounded number of ticks.
  for (int pass = 0; pass < 100000 && !all_received(); ++pass) {
    const struct timeval tick = {0, 100000};
    event_base_loopexit(zub_libevent_get_base(), &tick);
    event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE);
  }
  ASSERT_TRUE(all_received());
  for (const Received &r : received) {
    for (uint32_t i = 0; i < N; ++i)
      ASSERT_EQ(r.seq[i], i);
    EXPECT_EQ(r.damaged, 0);
  }
  EXPECT_EQ(in->n_bytes_recved - in_before, uint64_t(N) * 514);
  EXPECT_EQ(out->n_bytes_recved - out_before, uint64_t(N) * 514);

  // Closing one side ends both channels, and the cleanup frees them.
  channel_handle_t *h_out = channel_handle_new(out), *h_in = channel_handle_new(in);
  channel_mark_for_close(out);
  ASSERT_TRUE(run_until([&] {
    channel_run_cleanup();
    return !channel_handle_get(h_out) && !channel_handle_get(h_in);
  }));
  channel_handle_free(h_out);
  channel_handle_free(h_in);
  EXPECT_FALSE(log.contains("Bug:"));
}

// A relay's relay cells reach the dispatcher in wire form; counted as the
// host form is.
void count_packed_cell(channel_t *chan, packed_cell_t *packed)
{
  cell_t cell;
  cell_unpack(&cell, packed->body, chan->wide_circ_ids);
  packed_cell_free(packed);
  count_cell(chan, &cell);
}

// Cells cut anywhere by the end of an input chunk are put together whole,
// as are the cells before and after them, on a client (host form) and on a
// relay (relay cells in wire form, taken whole from the chunk that holds
// them); a padding cell among them reaches no dispatcher in either form.
TEST_F(TlsLinkPair, CellsCutByTheEndOfAnInputChunkArriveWhole)
{
  auto [client, server] = open_pair();
  ASSERT_NE(server, nullptr);
  channel_t *in = channel_tls_to_base(server->chan);
  channel_set_cell_handlers(in, count_cell, nullptr);
  const int wide_circ_ids = server->wide_circ_ids;
  const size_t cell_len = get_cell_network_size(wide_circ_ids);
  std::string wire;
  append_wire_cell(wire, CELL_RELAY, 0, wide_circ_ids);
  append_wire_cell(wire, CELL_PADDING, 99, wide_circ_ids);
  append_wire_cell(wire, CELL_RELAY, 1, wide_circ_ids);
  append_wire_cell(wire, CELL_RELAY, 2, wide_circ_ids);
  or_options_t *options = get_options_mutable();
  const int saved_orport_set = options->ORPort_set;
  for (const bool relay : {false, true}) {
    options->ORPort_set = relay;
    channel_set_packed_relay_cell_handler(in, relay ? count_packed_cell : nullptr);
    // Cut inside the first cell's header, inside a payload, one byte short
    // of a cell, and right at a cell's end.
    for (size_t cut :
         {size_t(1), size_t(5), cell_len + 300, 2 * cell_len - 1, cell_len, 3 * cell_len + 2}) {
      received[1] = Received();
      buf_t *inbuf = server->base_.inbuf;
      buf_clear(inbuf);
      buf_add(inbuf, wire.data(), cut);
      buf_add_chunk_with_capacity(inbuf, 4096, 0);
      buf_add(inbuf, wire.data() + cut, wire.size() - cut);
      EXPECT_EQ(connection_or_process_inbuf(server), 0) << relay << " " << cut;
      EXPECT_EQ(received[1].seq, (std::vector<uint32_t>{0, 1, 2})) << relay << " " << cut;
      EXPECT_EQ(received[1].damaged, 0) << relay << " " << cut;
      EXPECT_EQ(buf_datalen(inbuf), 0u) << relay << " " << cut;
    }
  }
  options->ORPort_set = saved_orport_set;
}

// A read's cells stamp their channel with the read's time and tell the
// guards that we are online then, on a client and on a relay (whose relay
// cells in wire form the channel stamps as it receives them); a closing
// connection drops its cells but still stamps its channel.
TEST_F(TlsLinkPair, AReadsCellsStampTheirChannelAndNoteConnectivity)
{
  auto [client, server] = open_pair();
  ASSERT_NE(server, nullptr);
  channel_t *in = channel_tls_to_base(server->chan);
  channel_set_cell_handlers(in, count_cell, nullptr);
  HookRestore<connection_or_hooks_t> restore(connection_or_hooks());
  static std::vector<time_t> notes;
  connection_or_hooks()->note_internet_connectivity = [] { notes.push_back(approx_time()); };
  std::string wire;
  for (uint32_t seq = 0; seq < 3; ++seq)
    append_wire_cell(wire, CELL_RELAY, seq, server->wide_circ_ids);
  or_options_t *options = get_options_mutable();
  const int saved_orport_set = options->ORPort_set;
  time_t now = approx_time();
  for (const bool relay : {false, true}) {
    options->ORPort_set = relay;
    channel_set_packed_relay_cell_handler(in, relay ? count_packed_cell : nullptr);
    for (const bool closing : {false, true}) {
      SCOPED_TRACE(std::to_string(relay) + " " + std::to_string(closing));
      notes.clear();
      received[1] = Received();
      in->timestamp_active = in->timestamp_recv = 0;
      monotime_zero(&in->timestamp_xfer);
      update_approx_time(now += 100);
      server->base_.marked_for_close = closing;
      buf_add(server->base_.inbuf, wire.data(), wire.size());
      EXPECT_EQ(connection_or_process_inbuf(server), 0);
      server->base_.marked_for_close = 0;
      EXPECT_EQ(buf_datalen(server->base_.inbuf), 0u);
      EXPECT_EQ(in->timestamp_active, now);
      EXPECT_FALSE(monotime_is_zero(&in->timestamp_xfer));
      EXPECT_EQ(in->timestamp_recv, closing ? 0 : now);
      const std::vector<uint32_t> all = {0, 1, 2};
      EXPECT_EQ(received[1].seq, closing ? std::vector<uint32_t>() : all);
      EXPECT_EQ(notes.empty(), closing);
      for (time_t t : notes)
        EXPECT_EQ(t, now);
    }
  }
  options->ORPort_set = saved_orport_set;
  update_approx_time(0);
}

// ---- VERSIONS and NETINFO on a connection in the in-protocol handshake,
// fed by hand.

struct Handshake : TlsLinkPair {
  void TearDown() override
  {
    for (int fd : peers)
      close(fd);
    TlsLinkPair::TearDown();
  }
  // A registered connection with its incoming channel, in the v3
  // handshake; `started_here` for the initiator's side.
  or_connection_t *handshaking(bool started_here, uint16_t link_proto = 0)
  {
    int peer = -1;
    connection_t *base = add_socket_conn(CONN_TYPE_OR, OR_CONN_STATE_OR_HANDSHAKING_V3, &peer);
    peers.push_back(peer);
    or_connection_t *conn = TO_OR_CONN(base);
    // Never handshakes; the states past TLS expect a session.
    conn->tls = zub_tls_new(base->s, !started_here);
    zub_addr_from_ipv4n(&conn->real_addr, htonl(0x7f000001));
    base->addr = conn->real_addr;
    base->port = 9001;
    channel_tls_handle_incoming(conn);
    if (started_here)
      channel_mark_outgoing(channel_tls_to_base(conn->chan));
    conn->is_outgoing = started_here;
    connection_init_or_handshake_state(conn, started_here);
    conn->link_proto = link_proto;
    if (link_proto)
      conn->handshake_state->received_versions = 1;
    return conn;
  }
  static var_cell_t *versions(std::vector<uint16_t> list, int extra_byte = 0)
  {
    var_cell_t *cell = var_cell_new(uint16_t(list.size() * 2 + extra_byte));
    cell->command = CELL_VERSIONS;
    for (size_t i = 0; i < list.size(); ++i) {
      cell->payload[2 * i] = uint8_t(list[i] >> 8);
      cell->payload[2 * i + 1] = uint8_t(list[i]);
    }
    return cell;
  }
  static std::string outbuf(or_connection_t *conn)
  {
    std::string s(connection_get_outbuf_len(&conn->base_), '\0');
    buf_peek(conn->base_.outbuf, s.data(), s.size());
    return s;
  }
  std::vector<int> peers;
};

TEST_F(Handshake, TheResponderPicksTheHighestVersionBothKnow)
{
  struct Row {
    std::vector<uint16_t> offered;
    int extra_byte;
    int chosen;  // 0: the connection closes
    bool wide, padding;
    const char *line;
  } rows[] = {
      {{2, 4, 7}, 0, 4, true, false, nullptr},
      {{5, 3}, 0, 5, true, true, nullptr},
      {{3}, 0, 3, false, false, nullptr},
      {{7, 8}, 0, 0, false, false,
       "Couldn't find a version in common between my version list and the list in the VERSIONS "
       "cell; closing connection."},
      {{1}, 0, 0, false, false, "Used version negotiation protocol to negotiate a v1 connection."},
      {{2}, 0, 0, false, false,
       "Negotiated link protocol 2 or lower after doing a v3 TLS handshake. Closing connection."},
      {{4, 5}, 1, 0, false, false,
       "Received a VERSION cell with odd payload length 5; closing connection."},
  };
  for (const Row &r : rows) {
    or_connection_t *conn = handshaking(false);
    LogCapture log(LOG_INFO);
    var_cell_t *cell = versions(r.offered, r.extra_byte);
    channel_tls_process_versions_cell(cell, conn->chan);
    var_cell_free(cell);
    const std::string row = "offered " + std::to_string(r.offered[0]) + "...";
    if (!r.chosen) {
      EXPECT_TRUE(conn->base_.marked_for_close) << row;
      EXPECT_TRUE(log.contains(r.line)) << row;
      continue;
    }
    EXPECT_FALSE(conn->base_.marked_for_close) << row;
    EXPECT_EQ(conn->link_proto, r.chosen) << row;
    EXPECT_EQ(bool(conn->wide_circ_ids), r.wide) << row;
    EXPECT_EQ(bool(conn->chan->base_.wide_circ_ids), r.wide) << row;
    EXPECT_EQ(bool(conn->chan->base_.padding_enabled), r.padding) << row;
    // Our VERSIONS keeps the narrow header whatever was chosen; the NETINFO
    // after it is a fixed cell of the chosen width.
    const std::string out = outbuf(conn);
    EXPECT_EQ(out.substr(0, 11), std::string("\x00\x00\x07\x00\x06\x00\x03\x00\x04\x00\x05", 11))
        << row;
    ASSERT_EQ(out.size(), 11 + get_cell_network_size(r.wide)) << row;
    EXPECT_EQ(uint8_t(out[11 + (r.wide ? 4 : 2)]), CELL_NETINFO) << row;

    // A second VERSIONS changes nothing.
    log.clear();
    cell = versions({3});
    channel_tls_process_versions_cell(cell, conn->chan);
    var_cell_free(cell);
    EXPECT_EQ(conn->link_proto, r.chosen);
    EXPECT_FALSE(conn->base_.marked_for_close);
    EXPECT_TRUE(log.contains("Received a VERSIONS cell on a connection with its version already "
                             "set to " +
                             std::to_string(r.chosen) + "; dropping"));
  }
}

TEST_F(Handshake, NetinfoTimesAddressesAndCanonicity)
{
  const uint32_t now = uint32_t(time(nullptr));
  // The peer's own addresses after our apparent one: (address, count).
  const std::string ours = std::string("\x04\x04\x7f\x00\x00\x01", 6);
  const std::string other1 = std::string("\x04\x04\x0a\x00\x00\x01", 6);
  const std::string other2 = std::string("\x04\x04\x0a\x00\x00\x02", 6);
  struct Row {
    bool started_here;
    int64_t skew;  // their time is now - skew; INT64_MIN: time 0
    time_t versions_age;
    std::string addrs;
    int n_addrs;
    bool canonical, skew_line;
  } rows[] = {
      // A client's NETINFO carries no time: nothing to measure.
      {false, INT64_MIN, 0, "", 0, false, false},
      // Two hours off, seen by the side that opened the link.
      {true, 7200, 0, "", 0, false, true},
      {true, -7200, 0, "", 0, false, true},
      // Our VERSIONS went out too long ago to compare clocks.
      {true, 7200, 181, "", 0, false, false},
      {true, 0, 0, other1 + ours + other2, 3, true, false},
      {true, 0, 0, other1 + other2, 2, false, false},
      // The count says one: the second address is not read.
      {true, 0, 0, other1 + ours, 1, false, false},
  };
  for (const Row &r : rows) {
    or_connection_t *conn = handshaking(r.started_here, 5);
    if (r.started_here)
      conn->handshake_state->authenticated = 1;
    conn->handshake_state->sent_versions_at = time(nullptr) - r.versions_age;
    conn->is_canonical = 0;
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_NETINFO;
    const uint32_t t = htonl(r.skew == INT64_MIN ? 0 : uint32_t(int64_t(now) - r.skew));
    memcpy(cell.payload, &t, 4);
    memcpy(cell.payload + 4, ours.data(), 6);
    cell.payload[10] = uint8_t(r.n_addrs);
    memcpy(cell.payload + 11, r.addrs.data(), r.addrs.size());
    LogCapture log(LOG_INFO);
    channel_tls_process_netinfo_cell(&cell, conn->chan);
    const std::string row = std::to_string(r.skew) + " " + std::to_string(r.n_addrs);
    EXPECT_EQ(conn->base_.state, OR_CONN_STATE_OPEN) << row;
    EXPECT_EQ(conn->handshake_state, nullptr) << row;
    EXPECT_EQ(bool(conn->is_canonical), r.canonical) << row;
    EXPECT_EQ(log.contains("Received NETINFO cell with skewed time"), r.skew_line) << row;
    EXPECT_TRUE(log.contains("; OR connection is now open, using protocol version 5.")) << row;
    EXPECT_EQ(channel_is_client(channel_tls_to_base(conn->chan)), !r.started_here) << row;
  }
}

TEST_F(Handshake, NetinfoRefusals)
{
  struct Row {
    bool started_here;
    uint16_t link_proto;
    int state;
    bool closes;
    const char *line;
  } rows[] = {
      {true, 5, OR_CONN_STATE_OR_HANDSHAKING_V3, true,
       "Got a NETINFO cell from server, but no authentication.  Closing the connection."},
      {false, 0, OR_CONN_STATE_OR_HANDSHAKING_V3, false,
       "Received a NETINFO cell on non-versioned connection; dropping."},
      {false, 5, OR_CONN_STATE_OPEN, false,
       "Received a NETINFO cell on non-handshaking connection; dropping."},
  };
  for (const Row &r : rows) {
    or_connection_t *conn = handshaking(r.started_here, r.link_proto);
    conn->base_.state = uint8_t(r.state);
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_NETINFO;
    LogCapture log;
    channel_tls_process_netinfo_cell(&cell, conn->chan);
    EXPECT_EQ(bool(conn->base_.marked_for_close), r.closes) << r.line;
    EXPECT_TRUE(log.contains(r.line)) << r.line;
  }
}

}  // namespace

namespace {

TEST_F(Handshake, ChannelMethodsWithAndWithoutAConnection)
{
  or_connection_t *conn = handshaking(false);
  channel_t *chan = channel_tls_to_base(conn->chan);
  zub_free(conn->base_.address);
  conn->base_.address = zub_strdup("relay.example");
  conn->base_.port = 9001;
  zub_addr_from_ipv4n(&conn->real_addr, htonl(0x7f000002));

  EXPECT_EQ(chan->describe_transport(chan),
            "TLS channel (connection " + std::to_string(conn->base_.global_identifier) + ")");
  struct Descr {
    int flags;
    const char *text;
  } descrs[] = {
      {0, "relay.example:9001"},
      {REMOTE_DESCR_ACTUAL, "127.0.0.2:9001"},
      {REMOTE_DESCR_ADDR_ONLY, "relay.example"},
      {REMOTE_DESCR_ACTUAL | REMOTE_DESCR_ADDR_ONLY, "127.0.0.2"},
  };
  for (const Descr &d : descrs)
    EXPECT_STREQ(chan->get_remote_descr(chan, d.flags), d.text) << d.flags;

  struct Overhead {
    uint64_t cells, tls;
    double ratio;
  } overheads[] = {{0, 0, 1.0}, {100, 50, 1.0}, {100, 150, 1.5}, {100, 500, 2.0}};
  for (const Overhead &o : overheads) {
    conn->bytes_xmitted = o.cells;
    conn->bytes_xmitted_by_tls = o.tls;
    EXPECT_DOUBLE_EQ(chan->get_overhead_estimate(chan), o.ratio) << o.cells << " " << o.tls;
  }

  conn->wide_circ_ids = 0;
  EXPECT_EQ(chan->num_cells_writeable(chan), 64);
  zub_addr_t target;
  zub_addr_from_ipv4n(&target, htonl(0x7f000002));
  EXPECT_EQ(chan->matches_target(chan, &target), 1);
  conn->link_proto = 1;
  EXPECT_EQ(chan->is_canonical(chan, 1), 0);
  conn->link_proto = 4;
  EXPECT_EQ(chan->is_canonical(chan, 1), 1);

  // The connection goes; every method answers "nothing", naming itself.
  chan->free_fn(chan);
  EXPECT_EQ(conn->chan, nullptr);
  EXPECT_EQ(channel_tls_from_base(chan)->conn, nullptr);
  LogCapture log(LOG_INFO);
  EXPECT_STREQ(chan->describe_transport(chan), "TLS channel (no connection)");
  EXPECT_STREQ(chan->get_remote_descr(chan, 0), "(No connection)");
  zub_addr_t addr;
  EXPECT_EQ(chan->get_remote_addr(chan, &addr), 0);
  EXPECT_TRUE(zub_addr_is_null(&addr));
  EXPECT_EQ(chan->is_canonical(chan, 0), 0);
  EXPECT_EQ(chan->has_queued_writes(chan), 0);
  EXPECT_EQ(chan->matches_target(chan, &target), 0);
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  EXPECT_EQ(chan->write_cell(chan, &cell), 0);
  packed_cell_t packed;
  memset(&packed, 0, sizeof(packed));
  EXPECT_EQ(chan->write_packed_cell(chan, &packed), -1);
  var_cell_t *var = var_cell_new(0);
  EXPECT_EQ(chan->write_var_cell(chan, var), 0);
  var_cell_free(var);
  for (const char *op : {"has_queued_writes", "matches_target", "write_cell",
                         "write_packed_cell", "write_var_cell"})
    EXPECT_TRUE(log.contains(std::string("something called ") + op + " on a tlschan")) << op;
  channel_mark_for_close(chan);
  EXPECT_EQ(chan->state, CHANNEL_STATE_ERROR);
  EXPECT_TRUE(log.contains("Tried to close channel_tls_t"));
}

}  // namespace
