// Streams ending (END and its body, end of file, circuits destroyed under
// them), the close checks, half-closed records, stream IDs and CONNECTED
// bodies; and the SOCKS step of a client stream with its final replies.
#include "core/or/reasons.h"
#include "core/or/connection_edge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bsd/string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/test_support.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/relay.h"
#include "core/or/relay_internal.h"
#include "core/or/socks_request.h"
#include "feature/control/control_events_internal.h"
#include "lib/container/smartlist.h"
#include "support/hooks.h"
#include "feature/client/stream_attach.h"
#include "lib/wallclock/wallclock.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "edge_fixture.h"

namespace {

using namespace std::string_literals;

// Checks the body of the END cell against the side that sends it. The origin side reduces the
// reason to 1, while the relay side sends the real one and, for an exit policy refusal, adds the
// address and a TTL.
TEST_F(Edge, EndCellsCarryWhatThePeerMayKnow)
{
  const struct {
    const char *what;
    bool origin_side;
    uint8_t purpose;
    bool rendezvous;
    const char *address;
    uint8_t reason;
    const char *body_hex;
  } cases[] = {
      {"client hides its reason", true, CIRCUIT_PURPOSE_C_GENERAL, false, "10.0.0.1",
       END_STREAM_REASON_CONNECTREFUSED, "01"},
      {"client hides EXITPOLICY too", true, CIRCUIT_PURPOSE_C_GENERAL, false, "10.0.0.1",
       END_STREAM_REASON_EXITPOLICY, "01"},
      {"exit policy, IPv4", false, CIRCUIT_PURPOSE_OR, false, "10.0.0.1",
       END_STREAM_REASON_EXITPOLICY, "040a0000010000012c"},
      {"exit policy, IPv6", false, CIRCUIT_PURPOSE_OR, false, "2001:db8::5",
       END_STREAM_REASON_EXITPOLICY, "0420010db80000000000000000000000050000012c"},
      {"exit policy of a rendezvous stream", false, CIRCUIT_PURPOSE_OR, true, "10.0.0.1",
       END_STREAM_REASON_EXITPOLICY, "04"},
      {"exit, other reason", false, CIRCUIT_PURPOSE_OR, false, "10.0.0.1",
       END_STREAM_REASON_TIMEOUT, "07"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case must leave exactly one cell, so the record of sent cells starts empty each time.
    sent.clear();
    circuit_t *circ = c.origin_side ? &origin(c.purpose)->base_ : &relay_side()->base_;
    edge_connection_t *e = stream(c.origin_side ? CONN_TYPE_AP : CONN_TYPE_EXIT,
                                  c.origin_side ? AP_CONN_STATE_OPEN : EXIT_CONN_STATE_OPEN);
    zub_addr_parse(&e->base_.addr, c.address);
    e->address_ttl = 100;
    // This record lives on the stack of one loop pass and the stream only borrows it. The pointer
    // is therefore taken back at the end of the pass, before the record goes out of scope.
    hs_ident_edge_conn_t ident{};
    if (c.rendezvous)
      e->hs_ident = &ident;
    attach(e, circ, 7);
    EXPECT_EQ(connection_edge_end(e, c.reason), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, RELAY_COMMAND_END);
    EXPECT_EQ(sent[0].stream_id, 7);
    // A cell from the origin side is addressed to a hop of its circuit. One from the relay side
    // names no hop.
    EXPECT_EQ(sent[0].hop, c.origin_side ? &hop_ : nullptr);
    EXPECT_EQ(hex(sent[0].body), c.body_hex);
    // The stream keeps the real reason even where the cell hid it: the first case sends 01 but
    // still stores END_STREAM_REASON_CONNECTREFUSED.
    EXPECT_EQ(e->end_reason, c.reason);
    EXPECT_TRUE(e->edge_has_sent_end);
    e->hs_ident = nullptr;
  }
}

// Three ways to end a stream without a cell: it has no circuit, it is already marked for close, or
// its circuit is marked. They differ in the return value and in whether the stream counts as
// ended, and callers can see both.
TEST_F(Edge, EndingTwiceOrWhenMarkedSendsNothing)
{
  // The capture goes down to debug level so that quiet messages such as the one about the missing
  // circuit are seen too.
  LogCapture logs(LOG_DEBUG);
  edge_connection_t *lone = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  EXPECT_EQ(connection_edge_end(lone, END_STREAM_REASON_DONE), 0);
  EXPECT_TRUE(logs.contains("No circ to send end on conn"));
  // The first call counted as an end although no cell could go out, so the second returns -1. It
  // must not replace the stored reason either: DONE stays and MISC is dropped.
  EXPECT_EQ(connection_edge_end(lone, END_STREAM_REASON_MISC), -1);
  EXPECT_TRUE(logs.contains("(Harmless.) Calling connection_edge_end (reason 1) on an already "
                            "ended stream?"));
  EXPECT_EQ(lone->end_reason, END_STREAM_REASON_DONE);

  edge_connection_t *marked = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  attach(marked, &relay_side()->base_, 3);
  connection_mark_for_close(&marked->base_);
  // A stream already marked for close returns 0, not -1, and its sent-end flag stays clear, unlike
  // the stream without a circuit above.
  EXPECT_EQ(connection_edge_end(marked, END_STREAM_REASON_DONE), 0);
  EXPECT_TRUE(logs.contains("called on conn that's already marked for close at "));
  EXPECT_FALSE(marked->edge_has_sent_end);

  // A marked circuit carries nothing.
  edge_connection_t *on_marked = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  or_circuit_t *circ = relay_side();
  attach(on_marked, &circ->base_, 4);
  circ->base_.marked_for_close = 1;
  // Here the flag is set although nothing is sent, so a later close does not count this stream as
  // one that still owes an END.
  EXPECT_EQ(connection_edge_end(on_marked, END_STREAM_REASON_DONE), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(on_marked->edge_has_sent_end);
}

// An END can be sent for a bare stream ID when no stream object exists. The same rule on reasons
// holds: RESOLVEFAILED goes out as 1 from the origin side and as 2 from the relay side.
TEST_F(Edge, EndCellsWithoutAStream)
{
  origin_circuit_t *client = origin();
  or_circuit_t *exit = relay_side();
  relay_send_end_cell_from_edge(9, &client->base_, END_STREAM_REASON_RESOLVEFAILED, &hop_);
  relay_send_end_cell_from_edge(9, &exit->base_, END_STREAM_REASON_RESOLVEFAILED, nullptr);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "\x01"s);
  EXPECT_EQ(sent[1].body, "\x02"s);
  EXPECT_EQ(sent[1].stream_id, 9);
}

// End of file closes an open stream only once its input buffer is empty, so bytes already read
// from the socket are not lost. The caller has to report end of file again after draining the
// buffer, as the second call does here.
TEST_F(Edge, EndOfFileWaitsForUnreadInputOfAnOpenStream)
{
  edge_connection_t *open = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  buf_add(open->base_.inbuf, "unread", 6);
  EXPECT_EQ(connection_edge_reached_eof(open), 0);
  EXPECT_FALSE(open->base_.marked_for_close);
  buf_clear(open->base_.inbuf);
  EXPECT_EQ(connection_edge_reached_eof(open), 0);
  EXPECT_TRUE(open->base_.marked_for_close);
  EXPECT_EQ(open->end_reason, END_STREAM_REASON_DONE);

  // A client that leaves mid-negotiation gets no reply any more.
  entry_connection_t *waiting = entry();
  // These two bytes are the start of a SOCKS5 greeting that announces one method without naming
  // it. Unlike on an open stream, unread input does not delay the close here.
  buf_add(ENTRY_TO_CONN(waiting)->inbuf, "\x05\x01", 2);
  EXPECT_EQ(connection_edge_reached_eof(ENTRY_TO_EDGE_CONN(waiting)), 0);
  EXPECT_TRUE(ENTRY_TO_CONN(waiting)->marked_for_close);
  // Marking the request as finished keeps the close checks from complaining that no SOCKS reply
  // was sent.
  EXPECT_TRUE(waiting->socks_request->has_finished);
}

// When a circuit goes away under its streams, both kinds are detached and marked with the same
// reason, and no END is sent since there is no circuit left to carry it. A client that still waits
// for its answer also gets a SOCKS failure.
TEST_F(Edge, DestroyedCircuitsCloseTheirStreams)
{
  entry_connection_t *client = entry(AP_CONN_STATE_CONNECT_WAIT);
  client->socks_request->socks_version = 5;
  client->socks_request->command = SOCKS_CMD_CONNECT;
  origin_circuit_t *circ = origin();
  attach(ENTRY_TO_EDGE_CONN(client), &circ->base_, 5);
  EXPECT_EQ(connection_edge_destroy(77, ENTRY_TO_EDGE_CONN(client)), 0);
  EXPECT_TRUE(ENTRY_TO_CONN(client)->marked_for_close);
  // The flag added to the reason records that the CLOSED event has already gone to the controller.
  // The event itself shows only the plain keyword DESTROY.
  EXPECT_EQ(client->edge_.end_reason,
            END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED);
  EXPECT_EQ(client->edge_.on_circuit, nullptr);
  EXPECT_TRUE(client->socks_request->has_finished);
  // The reply has ten bytes: version 5, status 1 for a general failure, a reserved zero, address
  // type 1, then four address bytes and two port bytes, all zero.
  EXPECT_EQ(client_received(client), "\x05\x01\x00\x01"s + std::string(6, '\0'));
  const std::string id = std::to_string(ENTRY_TO_CONN(client)->global_identifier);
  EXPECT_TRUE(saw_event(events, "650 STREAM " + id + " CLOSED ", " REASON=DESTROY\r\n"));

  edge_connection_t *exit = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  attach(exit, &relay_side()->base_, 6);
  EXPECT_EQ(connection_edge_destroy(78, exit), 0);
  // 1029 is 1024 + 5, the same flag and DESTROY reason that the client stream above is checked for
  // by name.
  EXPECT_EQ(exit->end_reason, 1029);
  EXPECT_TRUE(exit->edge_has_sent_end);
  // Data already queued for the destination is still written out before the socket closes.
  EXPECT_TRUE(exit->base_.hold_open_until_flushed);
  EXPECT_EQ(exit->on_circuit, nullptr);
  EXPECT_TRUE(sent.empty());
}

// The checks made just before a stream is closed are independent of each other, so one stream can
// draw several warnings. Whatever they find, the stream must still be unlinked from its circuit.
TEST_F(Edge, CloseChecksWarnWhereAStreamCutCorners)
{
  const char *const no_end = "hasn't sent end yet?";
  const char *const no_reply = "without sending back a socks reply.";
  const char *const no_reason = "without having set end_reason.";
  const char *const no_answer = "without having replied to DNS request.";
  const struct {
    const char *what;
    bool sent_end, replied, has_reason, dns_request;
    std::vector<std::string> warnings;
  } cases[] = {
      {"all done", true, true, true, false, {}},
      {"no END", false, true, true, false, {no_end}},
      {"no reply", true, false, true, false, {no_reply}},
      {"no reason", true, true, false, false, {no_reason}},
      {"unanswered DNS request", true, true, true, true, {no_answer}},
      {"nothing done", false, false, false, false, {no_end, no_reply, no_reason}},
  };
  // Only the address of this variable matters. It makes the DNS request pointer non-null, which is
  // what marks the request as unanswered.
  int fake_request = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
    e->edge_.edge_has_sent_end = c.sent_end;
    e->socks_request->has_finished = c.replied;
    e->edge_.end_reason = c.has_reason ? END_STREAM_REASON_DONE : 0;
    if (c.dns_request)
      e->dns_server_request = &fake_request;
    origin_circuit_t *circ = origin();
    attach(ENTRY_TO_EDGE_CONN(e), &circ->base_, 8);
    connection_mark_for_close(ENTRY_TO_CONN(e));
    // Capturing starts after the stream is marked, so only messages from the close check itself
    // are compared.
    LogCapture logs(LOG_WARN);
    connection_ap_about_to_close(e);
    // Each of the four texts is looked up in every case, so a warning too many fails just as a
    // missing one does. In the last row three must appear and the DNS one must not.
    for (const char *w : {no_end, no_reply, no_reason, no_answer})
      EXPECT_EQ(logs.contains(w),
                std::find(c.warnings.begin(), c.warnings.end(), w) != c.warnings.end())
          << w;
    // Client streams hang on the circuit's p_streams list, while exit streams hang on n_streams,
    // as checked at the end of this test. A stream left on either list would be a dangling pointer
    // once it is freed.
    EXPECT_EQ(circ->p_streams, nullptr);
    EXPECT_EQ(e->edge_.on_circuit, nullptr);
    // An unanswered DNS request has to be rejected at close, since nobody would answer it
    // afterwards. The record is emptied for the next case.
    EXPECT_EQ(dns_rejected.size(), c.dns_request ? 1u : 0u);
    dns_rejected.clear();
  }

  edge_connection_t *exit = stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  or_circuit_t *circ = relay_side();
  attach(exit, &circ->base_, 9);
  connection_mark_for_close(&exit->base_);
  LogCapture logs(LOG_WARN);
  connection_exit_about_to_close(exit);
  EXPECT_TRUE(logs.contains("(Harmless.) Edge connection (marked at "));
  EXPECT_EQ(circ->n_streams, nullptr);
}

// For an exit stream, only the open state may report a finished flush. The other exit states
// return -1 with a warning that names the state number. Client streams in the states listed can
// all have something to write, so each returns 0.
TEST_F(Edge, FinishedFlushingIsExpectedOnlyWhereAStreamWrites)
{
  const struct {
    int type, state, result;
  } cases[] = {
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, 0},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_RESOLVING, -1},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING, -1},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_RESOLVEFAILED, -1},
      {CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, 0},
      {CONN_TYPE_AP, AP_CONN_STATE_RESOLVE_WAIT, 0},
      {CONN_TYPE_AP, AP_CONN_STATE_OPEN, 0},
      {CONN_TYPE_AP, AP_CONN_STATE_NATD_WAIT, 0},
      {CONN_TYPE_AP, AP_CONN_STATE_HTTP_CONNECT_WAIT, 0},
  };
  for (const auto &c : cases) {
    LogCapture logs(LOG_WARN);
    edge_connection_t *e = stream(c.type, c.state);
    EXPECT_EQ(connection_edge_finished_flushing(e), c.result) << c.state;
    EXPECT_EQ(logs.contains("Called in unexpected state " + std::to_string(c.state) + "."),
              c.result < 0);
    EXPECT_EQ(connection_edge_flushed_some(e), 0);
  }
}

// After a client closes a stream, the other end may still send cells that were under way. The
// half-closed record counts how many of each kind are acceptable, and each validity check uses up
// one, so these calls change the record and their order and number matter.
TEST_F(Edge, HalfClosedStreamsAllowWhatTheirWindowsLeft)
{
  // One SENDME is owed per 50 cells packaged, rounded down. With a window of 401, 500 - 401 = 99
  // cells went out, which gives 99 / 50 = 1; with a window of 0 it is 500 / 50 = 10. The data
  // allowance is what is left of the deliver window, so 13 stays 13. A resolve expects no data at
  // all.
  const struct {
    const char *what;
    int state, package_window, deliver_window;
    int sendmes, data;
    bool connected;
  } cases[] = {
      {"fresh BEGIN", AP_CONN_STATE_CONNECT_WAIT, 500, 500, 0, 500, true},
      {"one SENDME owed", AP_CONN_STATE_OPEN, 401, 500, 1, 500, false},
      {"many owed", AP_CONN_STATE_OPEN, 0, 13, 10, 13, false},
      {"a resolve", AP_CONN_STATE_RESOLVE_WAIT, 500, 500, 0, 0, false},
  };
  // The allocation count is global, so the test compares against its starting value instead of
  // zero.
  const size_t before = half_streams_get_total_allocation();
  streamid_t id = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    origin_circuit_t *circ = origin();
    edge_connection_t *e = stream(CONN_TYPE_AP, c.state);
    e->package_window = c.package_window;
    e->deliver_window = c.deliver_window;
    attach(e, &circ->base_, ++id);
    connection_edge_end(e, END_STREAM_REASON_DONE);
    EXPECT_EQ(half_streams_get_total_allocation(), before + sizeof(half_edge_t));
    // The list is read only after the stream has ended, when the circuit is sure to hold the
    // record.
    smartlist_t *half = circ->half_streams;
    for (int i = 0; i < c.sendmes; ++i)
      EXPECT_TRUE(connection_half_edge_is_valid_sendme(half, id));
    EXPECT_FALSE(connection_half_edge_is_valid_sendme(half, id));
    for (int i = 0; i < c.data; ++i)
      ASSERT_TRUE(connection_half_edge_is_valid_data(half, id));
    EXPECT_FALSE(connection_half_edge_is_valid_data(half, id));
    // A CONNECTED is acceptable once, and only if the stream was still waiting for it when it
    // closed. The second check must fail in every case.
    EXPECT_EQ(connection_half_edge_is_valid_connected(half, id), c.connected);
    EXPECT_FALSE(connection_half_edge_is_valid_connected(half, id));
    // Another stream's cells are not this one's.
    EXPECT_FALSE(connection_half_edge_is_valid_end(half, streamid_t(id + 1)));
    // The closing cell, RESOLVED for a resolve and END for the others, removes the record. That is
    // why a further END for the same ID is refused and the allocation falls back to its starting
    // value.
    if (c.state == AP_CONN_STATE_RESOLVE_WAIT)
      EXPECT_TRUE(connection_half_edge_is_valid_resolved(half, id));
    else
      EXPECT_TRUE(connection_half_edge_is_valid_end(half, id));
    EXPECT_FALSE(connection_half_edge_is_valid_end(half, id));
    EXPECT_EQ(half_streams_get_total_allocation(), before);
  }
  // A circuit on which no stream has closed may have no list, so each check has to accept null and
  // answer no.
  for (auto check : {connection_half_edge_is_valid_data, connection_half_edge_is_valid_connected,
                     connection_half_edge_is_valid_sendme, connection_half_edge_is_valid_end,
                     connection_half_edge_is_valid_resolved})
    EXPECT_FALSE(check(nullptr, 1));
}

// Records are kept in ascending order of stream ID whatever the order of closing: 40, 7, 300, 12
// ends up as 7, 12, 40, 300. There is at most one record per ID.
TEST_F(Edge, HalfClosedRecordsStaySortedAndUnique)
{
  origin_circuit_t *circ = origin();
  for (streamid_t id : {40, 7, 300, 12}) {
    edge_connection_t *e = stream(CONN_TYPE_AP, AP_CONN_STATE_OPEN);
    e->package_window = e->deliver_window = STREAMWINDOW_START;
    attach(e, &circ->base_, id);
    connection_edge_end(e, END_STREAM_REASON_DONE);
  }
  std::vector<int> ids;
  SMARTLIST_FOREACH(circ->half_streams, half_edge_t *, h, ids.push_back(h->stream_id));
  EXPECT_EQ(ids, (std::vector<int>{7, 12, 40, 300}));

  LogCapture logs(LOG_WARN);
  // This stream reuses ID 12 while the earlier record still exists. It differs in state, since it
  // still waits for its CONNECTED, which lets the checks below tell which of the two records was
  // kept.
  edge_connection_t *again = stream(CONN_TYPE_AP, AP_CONN_STATE_CONNECT_WAIT);
  attach(again, &circ->base_, 12);
  connection_edge_end(again, END_STREAM_REASON_DONE);
  EXPECT_TRUE(logs.contains("Duplicate stream close for stream 12 on circuit " +
                            std::to_string(circ->global_identifier)));
  EXPECT_EQ(smartlist_len(circ->half_streams), 4);
  // The first record stands: no CONNECTED was awaited for it.
  EXPECT_FALSE(connection_half_edge_is_valid_connected(circ->half_streams, 12));
  // Taking the END for 12 removes just that record and leaves the rest in order.
  EXPECT_TRUE(connection_half_edge_is_valid_end(circ->half_streams, 12));
  ids.clear();
  SMARTLIST_FOREACH(circ->half_streams, half_edge_t *, h, ids.push_back(h->stream_id));
  EXPECT_EQ(ids, (std::vector<int>{7, 40, 300}));
}

// Zero is not handed out as a stream ID because it is the value returned on failure. An ID is also
// skipped while a live stream or a half-closed record on the circuit holds it.
TEST_F(Edge, StreamIdsSkipZeroAndWhatIsTaken)
{
  origin_circuit_t *circ = origin();
  edge_connection_t *one = stream(CONN_TYPE_AP, AP_CONN_STATE_OPEN);
  attach(one, &circ->base_, 1);
  circ->next_stream_id = 65535;
  EXPECT_EQ(get_unique_stream_id_by_circ(circ), 65535);
  // The counter wraps from 65535 to 0, which is skipped; 1 belongs to the live stream, so 2 comes
  // next.
  EXPECT_EQ(get_unique_stream_id_by_circ(circ), 2);

  // Every ID is in use, live or half-closed.
  circ->half_streams = smartlist_new();
  // Together with the live stream on 1, the records from 2 to 65535 use up all nonzero 16-bit
  // values. They are added in ascending order because that is how the list is kept.
  for (unsigned id = 2; id <= 65535; ++id) {
    half_edge_t *h = zub_new_zero<half_edge_t>();
    h->stream_id = streamid_t(id);
    smartlist_add(circ->half_streams, h);
  }
  LogCapture logs(LOG_WARN);
  circ->next_stream_id = 100;
  EXPECT_EQ(get_unique_stream_id_by_circ(circ), 0);
  EXPECT_TRUE(logs.contains("No unused stream IDs. Failing."));
  // 65536 candidates were tried: the counter went all the way round.
  EXPECT_EQ(circ->next_stream_id, 100);
  // These were not counted: leave the count as it was.
  SMARTLIST_FOREACH(circ->half_streams, half_edge_t *, h, zub_free(h));
  smartlist_free(circ->half_streams);
  // The circuit must not keep a pointer to the list that was just freed.
  circ->half_streams = nullptr;
}

// Pins the CONNECTED body for both address families, the TTL it carries, and the zeroed rest of
// the buffer.
TEST(ConnectedBody, IsByteExact)
{
  // The TTL is reduced to one of two values: below 300 it becomes 300 (0000012c), and from 300 on
  // it becomes 3600 (00000e10). So 299 and 300 give different bodies, and 300 and 3600 the same
  // one. The IPv6 body is four zero bytes, the type 06, 16 address bytes and the TTL: 4 + 1 + 16 +
  // 4 = 25.
  const struct {
    const char *address;
    uint32_t ttl;
    int len;
    const char *body_hex;
  } cases[] = {
      {"10.0.0.1", 3600, 8, "0a00000100000e10"},
      {"10.0.0.1", 299, 8, "0a0000010000012c"},
      {"10.0.0.1", 300, 8, "0a00000100000e10"},
      {"2001:db8::1", 0, 25, "000000000620010db8000000000000000000000001" "0000012c"},
  };
  for (const auto &c : cases) {
    zub_addr_t a;
    zub_addr_parse(&a, c.address);
    uint8_t out[MAX_CONNECTED_CELL_PAYLOAD_LEN];
    // Filling the buffer with a nonzero pattern shows that the formatter itself clears the bytes
    // behind the body.
    memset(out, 0xAA, sizeof(out));
    ASSERT_EQ(connected_cell_format_payload(out, &a, c.ttl), c.len) << c.address;
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), size_t(c.len))), c.body_hex);
    for (size_t i = size_t(c.len); i < sizeof(out); ++i)
      EXPECT_EQ(out[i], 0);
  }
  zub_addr_t unspec;
  zub_addr_make_unspec(&unspec);
  uint8_t out[MAX_CONNECTED_CELL_PAYLOAD_LEN];
  // An address without a family has no encoding, so the result is -1 and not a length.
  EXPECT_EQ(connected_cell_format_payload(out, &unspec, 60), -1);
}

// Follows one well-formed request through the whole path: method choice, NEW event, failed
// attachment, SOCKS failure and FAILED event, with no internal bug logged on the way.
TEST_F(Socks, CompleteRequestsAreRefusedUntilTheyCanBeAttached)
{
  // No circuit can be had here: a waiting stream is given up at once.
  const int saved_timeout = get_options()->SocksTimeout;
  get_options_mutable()->SocksTimeout = 0;
  update_approx_time(time(nullptr));
  LogCapture logs(LOG_WARN);
  entry_connection_t *e = client();
  // The ID is read before negotiating because the stream is closed during that call, and the
  // events can only be matched by ID.
  const uint64_t id = ENTRY_TO_CONN(e)->global_identifier;
  const std::string got =
      negotiate(e, "\x05\x01\x00"s + "\x05\x01\x00\x03\x0bwww.ex.test\x00\x50"s);
  // The first two bytes accept the method without authentication; the ten after them are the
  // general failure reply.
  EXPECT_EQ(got, "\x05\x00"s + "\x05\x01\x00\x01"s + std::string(6, '\0'));
  const std::string s = std::to_string(id);
  EXPECT_TRUE(saw_event(events, "650 STREAM " + s + " NEW ", " PURPOSE=USER\r\n"));
  EXPECT_TRUE(saw_event(events, "650 STREAM " + s + " FAILED ", " REASON=CANT_ATTACH\r\n"))
      << testing::PrintToString(events);
  EXPECT_FALSE(logs.contains("Bug"));
  for (const auto &m : logs.messages())
    EXPECT_EQ(m.domain & LD_BUG, 0u) << m.msg;
  get_options_mutable()->SocksTimeout = saved_timeout;
  update_approx_time(0);
}

// A refused negotiation is answered in the protocol the client spoke, or with nothing if the
// version is unknown. Not every refusal logs the handshake warning.
TEST_F(Socks, RefusedNegotiationsGetTheirProtocolsRejection)
{
  const struct {
    const char *what;
    std::string in, out;
    bool fetch_failed_warning;
  } cases[] = {
      {"socks4 to a literal under SafeSocks", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s,
       "\x00\x5b"s + std::string(6, '\0'), true},
      {"method 1 only", "\x05\x01\x01"s, "\x05\xff"s, false},
      {"unknown version", "\x06\x01"s, "", true},
      {"HTTP request", "GET / HTTP/1.0\r\n\r\n"s, "", false},
  };
  // With this option on, a SOCKS4 request that carries a bare address is refused, since the client
  // may have looked the name up itself.
  get_options_mutable()->SafeSocks = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs(LOG_WARN);
    entry_connection_t *e = entry();
    const std::string got = negotiate(e, c.in);
    // The first byte picks out the HTTP row, whose long answer is checked only by its start and by
    // the zero byte sent at its end.
    if (c.in[0] == 'G') {
      EXPECT_TRUE(got.starts_with("HTTP/1.0 501 Zub is not an HTTP Proxy\r\n"));
      EXPECT_EQ(got.back(), '\0');
    } else {
      EXPECT_EQ(got, c.out);
    }
    EXPECT_EQ(logs.contains("Fetching socks handshake failed. Closing."), c.fetch_failed_warning);
    for (const auto &m : logs.messages())
      EXPECT_EQ(m.domain & LD_BUG, 0u) << m.msg;
  }
  get_options_mutable()->SafeSocks = 0;
}

// The same call writes different replies depending on the request's protocol and the family of the
// stream's address. It also marks the request as answered, so a second call only warns and writes
// nothing.
TEST_F(Socks, FinalRepliesByProtocolAndFamily)
{
  entry_connection_t *v5 = entry(AP_CONN_STATE_CONNECT_WAIT);
  v5->socks_request->socks_version = 5;
  v5->socks_request->command = SOCKS_CMD_CONNECT;
  connection_ap_handshake_socks_reply(v5, nullptr, 0, END_STREAM_REASON_TIMEOUT);
  // A timeout becomes SOCKS5 status 6, while a refused connection further down becomes 5.
  EXPECT_EQ(client_received(v5), "\x05\x06\x00\x01"s + std::string(6, '\0'));
  LogCapture logs(LOG_WARN);
  connection_ap_handshake_socks_reply(v5, nullptr, 0, END_STREAM_REASON_TIMEOUT);
  EXPECT_TRUE(logs.contains("(Harmless.) duplicate calls to connection_ap_handshake_socks_reply."));
  EXPECT_EQ(client_received(v5), "");

  entry_connection_t *v6 = entry(AP_CONN_STATE_CONNECT_WAIT);
  // With an IPv6 address on the stream, the reply uses address type 4, so 16 address bytes and two
  // port bytes follow, 18 zeros in all.
  zub_addr_parse(&ENTRY_TO_CONN(v6)->addr, "::1");
  v6->socks_request->socks_version = 5;
  connection_ap_handshake_socks_reply(v6, nullptr, 0, END_STREAM_REASON_CONNECTREFUSED);
  EXPECT_EQ(client_received(v6), "\x05\x05\x00\x04"s + std::string(18, '\0'));

  entry_connection_t *http = entry(AP_CONN_STATE_HTTP_CONNECT_WAIT);
  // The listener type selects an HTTP reply here; no SOCKS version is set on this request.
  http->socks_request->listener_type = CONN_TYPE_AP_HTTP_CONNECT_LISTENER;
  connection_ap_handshake_socks_reply(http, nullptr, 0, END_STREAM_REASON_TIMEOUT);
  EXPECT_EQ(client_received(http), "HTTP/1.0 504 Gateway Timeout\r\n\r\n");

  entry_connection_t *v4 = entry(AP_CONN_STATE_CONNECT_WAIT);
  v4->socks_request->socks_version = 4;
  // A reason of 0 means success, which SOCKS4 writes as 0x5a.
  connection_ap_handshake_socks_reply(v4, nullptr, 0, 0);
  EXPECT_EQ(client_received(v4), "\x00\x5a"s + std::string(6, '\0'));
}

// Covers the answers to lookups: a name for a reverse lookup, an IPv4 address over SOCKS4, an
// answer for the controller, and a lookup closed before any answer came.
TEST_F(Socks, ResolveAnswers)
{
  entry_connection_t *name = entry(AP_CONN_STATE_RESOLVE_WAIT);
  name->socks_request->socks_version = 5;
  name->socks_request->command = SOCKS_CMD_RESOLVE_PTR;
  const std::string host = "twenty.characters.ab";
  ASSERT_EQ(host.size(), 20u);
  // The caching step is replaced by one that does nothing, so this part tests the reply alone.
  connection_edge_hooks()->client_dns_set_reverse_addressmap =
      [](entry_connection_t *, const char *, const char *, const char *, int) {};
  connection_ap_handshake_socks_resolved(name, RESOLVED_TYPE_HOSTNAME, host.size(),
                                         reinterpret_cast<const uint8_t *>(host.data()), 60, 0);
  const std::string got = client_received(name);
  // Four header bytes, one length byte, 20 for the name and two for the port make 27. The length
  // byte 0x14 is 20, which the assertion on the host size ties down.
  EXPECT_EQ(got.size(), 27u);
  EXPECT_EQ(got, "\x05\x00\x00\x03\x14"s + host + "\x00\x00"s);

  entry_connection_t *v4 = entry(AP_CONN_STATE_RESOLVE_WAIT);
  v4->socks_request->socks_version = 4;
  v4->socks_request->command = SOCKS_CMD_RESOLVE;
  const uint8_t addr[4] = {192, 0, 2, 1};
  // The hook is a lambda without captures, so the counter it changes has to be static. It is set
  // to zero separately because a static keeps its value if the test runs again in the same
  // process.
  static int cached = 0;
  cached = 0;
  connection_edge_hooks()->client_dns_set_addressmap =
      [](entry_connection_t *, const char *, const zub_addr_t *, const char *, int) { ++cached; };
  connection_ap_handshake_socks_resolved(v4, RESOLVED_TYPE_IPV4, 4, addr, -1, 0);
  EXPECT_EQ(client_received(v4), "\x00\x5a\x00\x00\xc0\x00\x02\x01"s);
  EXPECT_EQ(cached, 0);  // no TTL, no caching

  // A controller's lookup answered with IPv6 is an error mapping.
  entry_connection_t *ctl = entry(AP_CONN_STATE_RESOLVE_WAIT);
  ctl->edge_.is_dns_request = 1;
  ctl->socks_request->command = SOCKS_CMD_RESOLVE;
  strlcpy(ctl->socks_request->address, "six.test", sizeof(ctl->socks_request->address));
  // Only the first four bytes are given; the language fills the other twelve with zeros, which
  // makes the address 2001:db8::.
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  connection_ap_handshake_socks_resolved(ctl, RESOLVED_TYPE_IPV6, 16, v6, 60, 0);
  // This answer has a TTL of 60, so the caching hook runs once even though the controller is told
  // of an error.
  EXPECT_EQ(cached, 1);
  bool found = false;
  for (const auto &ev : events)
    found = found || (ev.starts_with("650 ADDRMAP six.test <error> ") &&
                      ev.find("\" error=yes EXPIRES=") != std::string::npos &&
                      ev.ends_with(" CACHED=\"NO\"\r\n"));
  EXPECT_TRUE(found) << testing::PrintToString(events);
  EXPECT_TRUE(ctl->socks_request->has_finished);

  // A resolve closed before its answer gets the transient error.
  entry_connection_t *closing = entry(AP_CONN_STATE_CIRCUIT_WAIT);
  closing->socks_request->socks_version = 5;
  closing->socks_request->command = SOCKS_CMD_RESOLVE;
  connection_mark_unattached_ap(closing, END_STREAM_REASON_TIMEOUT);
  // A timeout gives status 4 on a lookup, where the same reason on a connect request gives 6. The
  // reply is again ten bytes long.
  EXPECT_EQ(client_received(closing), "\x05\x04"s + std::string(8, '\0'));
  EXPECT_EQ(closing->edge_.end_reason, END_STREAM_REASON_TIMEOUT);
}

// The flag claims that a reply was already sent, but the request is not marked as finished. The
// request's own state decides: the mismatch is logged and the client still gets its single reply.
TEST_F(Socks, UnattachedCloseRepliesOnce)
{
  entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
  e->socks_request->socks_version = 5;
  e->socks_request->command = SOCKS_CMD_CONNECT;
  LogCapture logs(LOG_WARN);
  connection_mark_unattached_ap(e, END_STREAM_REASON_TIMEOUT |
                                       END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  EXPECT_TRUE(logs.contains("sending two socks replies?"));
  EXPECT_EQ(client_received(e), "\x05\x06\x00\x01"s + std::string(6, '\0'));
  EXPECT_TRUE(e->edge_.edge_has_sent_end);
  // The connection stays open until the reply has been written; otherwise the client would see the
  // socket close without an answer.
  EXPECT_TRUE(ENTRY_TO_CONN(e)->hold_open_until_flushed);
}

}  // namespace

// What a complete request becomes: refused with its reason, or queued and
// (until circuits are chosen for streams) refused as unattachable.
TEST_F(Socks, DestinationsAreRewrittenClassifiedAndRefusedByTheirRules)
{
  // Builds a greeting and a connect request by name. The length is a single byte, so the host may
  // have at most 255 characters, and the port goes high byte first.
  const auto v5 = [](const std::string &host, uint16_t port) {
    return "\x05\x01\x00"s + "\x05\x01\x00\x03"s + char(host.size()) + host + char(port >> 8) +
           char(port & 0xff);
  };
  // The same request with an IPv4 address. inet_pton already stores it in network order, so its
  // four bytes are copied as they are.
  const auto v5_ip = [](const char *ip, uint16_t port) {
    in_addr a;
    inet_pton(AF_INET, ip, &a);
    return "\x05\x01\x00"s + "\x05\x01\x00\x01"s +
           std::string(reinterpret_cast<const char *>(&a), 4) + char(port >> 8) +
           char(port & 0xff);
  };
  // The reason of the stream's FAILED event (the stream is gone by then).
  // The keyword a FAILED event gives a reason (UNKNOWN_ and its number
  // for a reason without one).
  const auto keyword = [](int reason) -> std::string {
    const char *k = stream_end_reason_to_control_string(reason);
    return k ? k : "UNKNOWN_" + std::to_string(reason);
  };
  // The keyword starts 8 characters after the match, the length of " REASON=", and the line ends
  // in two more, so 10 are taken off. For CANT_ATTACH, 8 + 11 + 2 = 21 characters remain from the
  // match, and 21 - 10 = 11 gives the keyword. If no event fits, the result is an empty string,
  // which fails the comparison.
  const auto failed_reason = [](uint64_t id) {
    const std::string prefix = "650 STREAM " + std::to_string(id) + " FAILED ";
    for (const std::string &ev : events) {
      const size_t at = ev.find(" REASON=");
      if (ev.starts_with(prefix) && at != std::string::npos)
        return ev.substr(at + 8, ev.size() - at - 10);
    }
    return std::string();
  };
  // The two rows with the same onion name differ only in onion_port: with it off the request is
  // refused for the port (15), with it on it gets further and fails with 2. Likewise the plaintext
  // port only warns here and ends in 257 like an ordinary name. Reasons above 255 do not fit the
  // one reason byte of an END cell.
  const struct {
    const char *what;
    std::string request;
    int reason;
    const char *logged;  // a warning or notice that must be there, or null
    bool onion_port = false;
  } cases[] = {
      {"a name: queued, then unattachable", v5("www.ex.test", 80), 257, nullptr},
      {".exit from the client", v5("www.ex.test.relay1.exit", 80), 13,
       "The  \".exit\" notation is disabled in Zub due to security risks."},
      {"a private address", v5_ip("127.0.0.1", 80), 262,
       "Rejecting SOCKS request for anonymous connection to private address"},
      {"port 0", v5("www.ex.test", 0), 13, "Application asked to connect to port 0. Refusing."},
      {"a plaintext port: warned, then queued", v5("www.ex.test", 23), 257,
       "this port is commonly used for unencrypted protocols"},
      {"an unmapped virtual name", v5("host.virtual", 80), 10,
       "Missing mapping for virtual address"},
      {"a malformed onion name", v5("not-base32.onion", 80), 13, "Invalid onion hostname"},
      {"an onion name on a port without onion traffic", v5("abcdefghijklmnop.onion", 80), 15,
       "requested from a port with .onion disabled"},
      {"an onion name: no client to reach it", v5("abcdefghijklmnop.onion", 80), 2, nullptr, true},
  };
  // The private-address warning is rate-limited by the clock. No circuit
  // can be had here: a stream that passes its checks is given up at once.
  update_approx_time(time(nullptr));
  const int saved_timeout = get_options()->SocksTimeout;
  get_options_mutable()->SocksTimeout = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    LogCapture logs(LOG_NOTICE);
    entry_connection_t *e = client();
    // This has to be set before negotiating, because the request is judged and the stream closed
    // within that call.
    e->entry_cfg.onion_traffic = c.onion_port;
    const uint64_t id = ENTRY_TO_CONN(e)->global_identifier;
    negotiate(e, c.request);
    EXPECT_EQ(failed_reason(id), keyword(c.reason));
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
    for (const auto &m : logs.messages())
      EXPECT_EQ(m.domain & LD_BUG, 0u) << m.msg;
  }
  // Listed as rejected too: warned and closed.
  smartlist_t *reject = smartlist_new();
  // Port 23 passed with a warning in the table above. Now that it is listed, the same request ends
  // with an entry policy refusal.
  smartlist_add(reject, zub_strdup("23"));
  smartlist_t *saved_reject = get_options_mutable()->RejectPlaintextPorts;
  get_options_mutable()->RejectPlaintextPorts = reject;
  entry_connection_t *e = client();
  const uint64_t id = ENTRY_TO_CONN(e)->global_identifier;
  LogCapture logs(LOG_WARN);
  negotiate(e, v5("www.ex.test", 23));
  EXPECT_EQ(failed_reason(id), keyword(END_STREAM_REASON_ENTRYPOLICY));
  EXPECT_TRUE(logs.contains("Please make sure you don't send anything you would mind the rest of "
                            "the Internet reading! Closing."));
  // The saved list goes back before the temporary one is freed, so the options do not point at
  // freed memory.
  get_options_mutable()->RejectPlaintextPorts = saved_reject;
  SMARTLIST_FOREACH(reject, char *, p, zub_free(p));
  smartlist_free(reject);
  get_options_mutable()->SocksTimeout = saved_timeout;
  update_approx_time(0);
}

// With this option set, a valid request is not attached to a circuit. The call succeeds and the
// stream waits, unmarked, for the controller to decide.
TEST_F(Socks, LeftUnattachedForTheController)
{
  get_options_mutable()->LeaveStreamsUnattached = 1;
  entry_connection_t *e = client();
  // The request is filled in by hand in place of a negotiation, which allows calling the attach
  // step directly and seeing its return value.
  strlcpy(e->socks_request->address, "www.ex.test", sizeof(e->socks_request->address));
  e->socks_request->port = 80;
  e->socks_request->command = SOCKS_CMD_CONNECT;
  EXPECT_EQ(connection_ap_rewrite_and_attach_if_allowed(e, nullptr, nullptr), 0);
  EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CONTROLLER_WAIT);
  EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
  get_options_mutable()->LeaveStreamsUnattached = 0;
  // The stream is still alive at this point, so the test closes it itself.
  connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
}

// parse_extended_hostname edits the name in place. It cuts only the suffix from .exit names, cuts
// suffix and subdomains from onion names, and leaves ordinary and bad names as they were.
TEST(ExtendedHostname, ClassifiesAndTrims)
{
  // A current-generation address made here from a fresh key.
  ed25519_keypair_t kp;
  ASSERT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  std::string raw(reinterpret_cast<const char *>(kp.pubkey.pubkey), 32);
  // The checksum covers a fixed prefix, the 32-byte public key and the version byte 3; its first
  // two bytes are used. It must be computed before raw is extended, since raw has to be the bare
  // key here.
  const std::string sum_in = ".onion checksum"s + raw + '\x03';
  char digest[DIGEST256_LEN];
  ASSERT_EQ(crypto_digest256(digest, sum_in.data(), sum_in.size(), DIGEST_SHA3_256), 0);
  raw += std::string(digest, 2) + '\x03';
  // Key, checksum and version are 32 + 2 + 1 = 35 bytes, or 280 bits. At five bits per character
  // that is 56 characters, plus the closing zero byte.
  char v3[57];
  base32_encode(v3, sizeof(v3), raw.data(), raw.size());
  std::string bad_sum = v3;
  // Character 50 holds bits 250 to 254, which lie in the last byte of the key. The name keeps its
  // length and alphabet, but its checksum was made for the unchanged key.
  bad_sum[50] = bad_sum[50] == 'a' ? 'b' : 'a';

  // The bad rows fail for different reasons: a checksum that does not fit, a 1, which is not a
  // base32 digit, and labels that are empty or too short.
  const struct {
    std::string in;
    hostname_type_t type;
    std::string out;
  } cases[] = {
      {"www.ex.test", NORMAL_HOSTNAME, "www.ex.test"},
      {"localhost", NORMAL_HOSTNAME, "localhost"},
      {"relay1.exit", EXIT_HOSTNAME, "relay1"},
      {"www.ex.test.relay1.exit", EXIT_HOSTNAME, "www.ex.test.relay1"},
      {"abcdefghijklmnop.onion", ONION_V2_HOSTNAME, "abcdefghijklmnop"},
      {"www.abcdefghijklmnop.onion", ONION_V2_HOSTNAME, "abcdefghijklmnop"},
      {std::string(v3) + ".onion", ONION_V3_HOSTNAME, v3},
      {"a.b." + std::string(v3) + ".onion", ONION_V3_HOSTNAME, v3},
      {bad_sum + ".onion", BAD_HOSTNAME, bad_sum + ".onion"},
      {"www.abcdefghijklmno1.onion", BAD_HOSTNAME, "www.abcdefghijklmno1.onion"},
      {".onion", BAD_HOSTNAME, ".onion"},
      {".x.onion", BAD_HOSTNAME, ".x.onion"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[256];
    // Each name is copied first because the parser writes into the buffer it is given.
    strlcpy(buf, c.in.c_str(), sizeof(buf));
    EXPECT_EQ(parse_extended_hostname(buf), c.type);
    EXPECT_EQ(std::string(buf), c.out);
  }
}
