/*
 * Exercises the connection array, the read and write events, linked pairs and deferred closing by
 * running the real event loop over socket pairs and loopback connections. A fixture adds
 * connections, keeps the other end of each socket, and routes reads through a recorder that can
 * mark connections from inside a callback. Tests then turn the loop and look at the array, the log
 * and what the peer received. Marking only queues a connection; it is freed when the callback ends
 * or by an event after the loop, so tests keep a global identifier for lookups after that point.
 * The recorder is reached through a global pointer, which the fixtures set before the loop runs.
 */
#include "core/mainloop/mainloop.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "core/mainloop/mainloop_internal.h"
#include "core/mainloop/test_support.h"
#include "core/or/channeltls.h"
#include "core/or/channel.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/hooks.h"

namespace {

// The handlers the loop's read and write callbacks run; null is the real one.
void use_handlers(int (*read)(connection_t *), int (*write)(connection_t *, int))
{
  connection_hooks()->handle_read = read;
  connection_hooks()->handle_write = write;
}

// What the read callbacks saw, and what a test wants done inside them.
struct ReadRecorder {
  // Counts callbacks, not bytes. Tests wait on this number to know that the loop has delivered a
  // read.
  int calls = 0;
  std::vector<connection_t *> to_mark;  // marked by the next read callback
  connection_t *last = nullptr;
};
// The handler hooks are plain function pointers and cannot capture the fixture, so its recorder is
// reached through here. TearDown sets it back to null once the recording handler is out of use.
ReadRecorder *recorder = nullptr;

// Does the real read first and marks afterwards, so the marks happen while the loop is still
// inside this connection's callback. The list is emptied at once, because marking the same
// connection again on a later read would log a duplicate.
int recording_read(connection_t *conn)
{
  ++recorder->calls;
  recorder->last = conn;
  const int r = connection_handle_read(conn);
  for (connection_t *c : recorder->to_mark)
    connection_mark_for_close(c);
  recorder->to_mark.clear();
  return r;
}

// Base for the tests here. Connections made with add() are numbered in the order of the calls, and
// peer_of() uses the same numbers.
struct Registry : RegistryTest {
  ReadRecorder rec;
  // The test's ends of the sockets, owned by the fixture. They are closed only after the base
  // teardown.
  std::vector<int> peers;
  HookRestore<connection_hooks_t> restore_hooks_{connection_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    recorder = &rec;
    use_handlers(recording_read, nullptr);
    // Streams here are only readable sockets: their input stays where the
    // read put it.
    connection_hooks()->connection_edge_process_inbuf = [](edge_connection_t *, int) { return 0; };
  }
  void TearDown() override
  {
    use_handlers(nullptr, nullptr);
    recorder = nullptr;
    RegistryTest::TearDown();
    for (int fd : peers)
      close(fd);
  }
  // Deferred closing is shown on TCP loopback connections.
  bool loopback = false;
  // Adds a connection with a real socket and keeps its peer under the next free index. The value
  // of loopback at the time of the call decides the kind of socket.
  connection_t *add(int type = CONN_TYPE_DIR, int state = DIR_CONN_STATE_CLIENT_READING)
  {
    int peer;
    connection_t *conn = add_socket_conn(type, state, &peer, loopback);
    peers.push_back(peer);
    return conn;
  }
  int peer_of(size_t i) const { return peers[i]; }
  // Checks the array's main invariant: each connection stores the position it is found at. Removal
  // relies on that index, so a wrong one would take out some other connection.
  static void check_indices()
  {
    smartlist_t *array = get_connection_array();
    for (int i = 0; i < smartlist_len(array); ++i)
      ASSERT_EQ(static_cast<connection_t *>(smartlist_get(array, i))->conn_array_index, i);
  }
};

// Removal fills the hole with the last element instead of shifting the rest. From c0 c1 c2 c3,
// taking c3 leaves the others in place; taking c1 then moves c2 from slot 2 to slot 1.
TEST_F(Registry, RemovingTheLastAndAMiddleConnection)
{
  connection_t *c[4];
  for (auto &conn : c)
    conn = add();
  check_indices();

  connection_remove(c[3]);
  EXPECT_FALSE(connection_in_array(c[3]));
  EXPECT_EQ(c[3]->conn_array_index, 3);  // keeps its stale index
  EXPECT_EQ(c[0]->conn_array_index, 0);
  EXPECT_EQ(c[1]->conn_array_index, 1);
  EXPECT_EQ(c[2]->conn_array_index, 2);
  // Removal also gives up the connection's events, so the loop can no longer call back into it.
  EXPECT_EQ(c[3]->read_event, nullptr);

  connection_remove(c[1]);
  EXPECT_FALSE(connection_in_array(c[1]));
  EXPECT_EQ(c[1]->conn_array_index, 1);
  EXPECT_EQ(c[2]->conn_array_index, 1);  // the last moved into the hole
  EXPECT_EQ(smartlist_get(get_connection_array(), 1), c[2]);
  EXPECT_TRUE(connection_in_array(c[0]) && connection_in_array(c[2]));
  check_indices();

  // A stale index of another's slot is not membership.
  c[3]->conn_array_index = 0;
  EXPECT_FALSE(connection_in_array(c[3]));
  // Removed connections belong to the test again and must be freed by hand. The two still in the
  // array are left to the teardown.
  connection_free(c[1]);
  connection_free(c[3]);
}

// Starting and stopping only switch the two event objects on and off. Their addresses must stay
// the same through every combination of reading and writing.
TEST_F(Registry, EventsAreMadeOnceAndKeptAcrossStartAndStop)
{
  connection_t *conn = add();
  struct event *read_ev = conn->read_event, *write_ev = conn->write_event;
  ASSERT_NE(read_ev, nullptr);
  ASSERT_NE(write_ev, nullptr);
  EXPECT_FALSE(connection_is_reading(conn));
  EXPECT_FALSE(connection_is_writing(conn));
  const struct {
    watchable_events_t events;
    bool reading, writing;
  } rows[] = {{READ_EVENT, true, false},
              {watchable_events_t(READ_EVENT | WRITE_EVENT), true, true},
              {WRITE_EVENT, false, true},
              {watchable_events_t(0), false, false}};
  for (const auto &row : rows) {
    // The mask replaces the former state instead of adding to it: going from both events to
    // WRITE_EVENT alone has to stop reading.
    connection_watch_events(conn, row.events);
    EXPECT_EQ(connection_is_reading(conn), row.reading);
    EXPECT_EQ(connection_is_writing(conn), row.writing);
    EXPECT_EQ(conn->read_event, read_ev);
    EXPECT_EQ(conn->write_event, write_ev);
  }
}

// A stream made for a DNS request has no socket and gets no events, so starting and stopping it
// must do nothing and log nothing.
TEST_F(Registry, DnsRequestStreamWithoutEventsIsSilent)
{
  LogCapture log(LOG_WARN);
  entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
  connection_t *conn = ENTRY_TO_CONN(entry);
  entry->edge_.is_dns_request = 1;
  conn->state = AP_CONN_STATE_RESOLVE_WAIT;
  connection_add(conn);
  EXPECT_EQ(conn->read_event, nullptr);
  connection_start_reading(conn);
  connection_stop_reading(conn);
  connection_start_writing(conn);
  connection_stop_writing(conn);
  EXPECT_TRUE(log.messages().empty());

  // Now the stream has an event although it is a DNS request. The same call that was silent before
  // must warn, and the message describes the connection in full.
  conn->read_event = event_new(zub_libevent_get_base(), -1, EV_READ, nullptr, nullptr);
  connection_start_reading(conn);
  EXPECT_TRUE(log.contains("Event missing on connection"));
  EXPECT_TRUE(log.contains("[Socks;waiting for resolve response]. socket=-1. linked=0. "
                           "is_dns_request=1. Marked_for_close=-:0"));
  EXPECT_TRUE(log.contains("Backtrace attached."));
}

// ---- Linked pairs -------------------------------------------------------------

TEST_F(Registry, LinkedPairCarriesBytesAndEndOfInput)
{
  // Neither side has a socket. Bytes put in the writer's output buffer are moved straight to the
  // reader's input buffer by the loop.
  connection_t *writer = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *reader = connection_new(CONN_TYPE_EXIT, AF_INET);
  writer->state = DIR_CONN_STATE_CLIENT_SENDING;
  writer->purpose = DIR_PURPOSE_SERVER;
  reader->state = EXIT_CONN_STATE_OPEN;
  reader->purpose = EXIT_PURPOSE_CONNECT;
  connection_link_connections(writer, reader);
  connection_add(writer);
  connection_add(reader);

  // Reading without pending output on the other end activates nothing.
  connection_start_reading(reader);
  // Wanting to read and being active are separate states: the reader counts as reading while it is
  // not yet on the list of linked connections the loop has to serve.
  EXPECT_TRUE(connection_is_reading(reader));
  EXPECT_FALSE(reader->active_on_link);
  run_once();
  EXPECT_EQ(rec.calls, 0);

  connection_buf_add("hello", 5, writer);
  // Queuing output on the writer is what activates its partner, with no socket event involved.
  EXPECT_TRUE(reader->active_on_link);
  EXPECT_TRUE(connection_is_on_active_linked_list(reader));
  ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 3));
  EXPECT_EQ(rec.last, reader);
  EXPECT_EQ(buf_datalen(reader->inbuf), 5u);
  // The five bytes have left the writer's count, and the reader has dropped off the active list
  // because nothing else is pending.
  EXPECT_EQ(writer->outbuf_flushlen, 0u);
  EXPECT_FALSE(reader->inbuf_reached_eof);
  EXPECT_FALSE(reader->active_on_link);

  // Nothing more to read: no further callback.
  for (int i = 0; i < 3; ++i)
    run_once();
  EXPECT_EQ(rec.calls, 1);

  // The writer goes; the reader, still reading, is restarted and sees the end.
  connection_mark_for_close(writer);
  ASSERT_TRUE(run_until([&] { return reader->inbuf_reached_eof; }, 5));
  // Closing the writer undoes the link from the reader's side too, so the reader holds no pointer
  // to a freed connection.
  EXPECT_EQ(reader->linked_conn, nullptr);
  EXPECT_EQ(smartlist_len(get_connection_array()), 1);
  // One callback brought the data and a second one the end of input.
  EXPECT_EQ(rec.calls, 2);
}

// Closing with a flush must not lose output on a linked pair: the partner gets the ten queued
// bytes first and sees the end of input after them.
TEST_F(Registry, MarkedLinkedConnectionHandsOverItsLastBytes)
{
  // The pair is only a linked pair here: what arrives stays in the buffer.
  connection_hooks()->connection_dir_process_inbuf = [](dir_connection_t *) { return 0; };
  connection_hooks()->connection_dir_reached_eof = [](dir_connection_t *) { return 0; };
  connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *b = connection_new(CONN_TYPE_DIR, AF_INET);
  for (connection_t *c : {a, b}) {
    c->state = DIR_CONN_STATE_CLIENT_SENDING;
    c->purpose = DIR_PURPOSE_SERVER;
  }
  connection_link_connections(a, b);
  connection_add(a);
  connection_add(b);
  // The receiving side has to be reading, since only then does output on its partner make it
  // active.
  connection_start_reading(b);
  connection_buf_add("last words", 10, a);
  connection_mark_and_flush(a);
  ASSERT_TRUE(run_until([&] { return b->inbuf_reached_eof; }, 6));
  EXPECT_FALSE(connection_in_array(b) == 0);
  size_t len = 0;
  // The extracted text is handed over to the caller, which frees it below.
  char *got = buf_extract(b->inbuf, &len);
  EXPECT_STREQ(got, "last words");
  zub_free(got);
}

// ---- Deferred close -------------------------------------------------------------

struct DeferredClose : Registry {
  void SetUp() override
  {
    Registry::SetUp();
    // Set before the first add(), which is where the flag is looked at.
    loopback = true;
  }
};

// Without the post-loop event only the end of the callback can free it.
struct RegistryNoPostloop : Registry {
  // Replaces the usual set-up instead of extending it: only the event base is made here, while the
  // inherited TearDown still runs. The recorder and handlers must therefore be installed again by
  // hand.
  void SetUp() override
  {
    loopback = true;
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    recorder = &rec;
    use_handlers(recording_read, nullptr);
  }
};

// The connection marks itself from its own read callback. It has to be gone once that callback is
// over, with the socket closed as the peer sees it.
TEST_F(RegistryNoPostloop, MarkedInItsReadCallbackIsFreedWhenTheCallbackEnds)
{
  connection_t *conn = add();
  // Taken now because conn is a dangling pointer after the loop has run. The lookup below goes by
  // this number instead.
  const uint64_t id = conn->global_identifier;
  connection_start_reading(conn);
  rec.to_mark.push_back(conn);
  ASSERT_EQ(write(peer_of(0), "x", 1), 1);
  ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 10));
  EXPECT_EQ(connection_get_by_global_id(id), nullptr);
  EXPECT_EQ(smartlist_len(get_connection_array()), 0);
  EXPECT_TRUE(peer_sees_eof(peer_of(0)));
}

// A mark made outside any callback only puts the connection on the closeable list. One turn of the
// loop then frees it and leaves the unmarked one in the array.
TEST_F(DeferredClose, MarkedElsewhereIsDrainedByThePostLoopEvent)
{
  connection_t *conn = add();
  connection_t *keep = add();
  connection_mark_for_close(conn);
  EXPECT_TRUE(connection_is_on_closeable_list(conn));
  EXPECT_EQ(connection_count_moribund(), 1);
  run_once();
  EXPECT_EQ(smartlist_len(get_connection_array()), 1);
  EXPECT_EQ(smartlist_get(get_connection_array(), 0), keep);
  EXPECT_EQ(connection_count_moribund(), 0);
  EXPECT_TRUE(peer_sees_eof(peer_of(0)));
}

// Fifty removals in a row are a hard case for an array that fills holes from its end. The
// remaining connections must still know their slots, and exactly the odd-numbered ones may
// survive.
TEST_F(DeferredClose, MarkingEveryOtherOfAHundredInOneCallback)
{
  std::vector<connection_t *> conns;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(add());
    ids.push_back(conns.back()->global_identifier);
  }
  for (int i = 0; i < 100; i += 2)
    rec.to_mark.push_back(conns[size_t(i)]);
  // Connection 1 is odd and so not marked, which means the callback's own connection outlives the
  // closing of the others.
  connection_start_reading(conns[1]);
  ASSERT_EQ(write(peer_of(1), "x", 1), 1);
  ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 10));
  EXPECT_EQ(smartlist_len(get_connection_array()), 50);
  check_indices();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // Even numbers were marked, so their identifiers find nothing and their peers see the end. For
    // odd numbers both checks must be false.
    EXPECT_EQ(connection_get_by_global_id(ids[size_t(i)]) == nullptr, i % 2 == 0);
    EXPECT_EQ(peer_sees_eof(peer_of(size_t(i))), i % 2 == 0);
  }
}

// The place of the first mark is kept for diagnosis. The second call only logs both places, and
// the connection is not queued for closing twice.
TEST_F(DeferredClose, SecondMarkKeepsTheFirstAndWarns)
{
  connection_t *conn = add();
  LogCapture log(LOG_WARN);
  connection_mark_for_close_(conn, 111, "first.cc");
  connection_mark_for_close_(conn, 222, "second.cc");
  EXPECT_EQ(conn->marked_for_close, 111);
  EXPECT_STREQ(conn->marked_for_close_file, "first.cc");
  EXPECT_TRUE(log.contains(
      "Duplicate call to connection_mark_for_close at second.cc:222 (first at first.cc:111)"));
  EXPECT_EQ(connection_count_moribund(), 1);
}

// A link that is still connecting has nobody ready for its output, so holding it open would be
// pointless. The peer must see the end without a single byte.
TEST_F(DeferredClose, NeverOpenedLinkIsFreedWithoutAFlush)
{
  connection_t *conn = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  connection_buf_add("never sent", 10, conn);
  // The internal variant leaves out the detour through the channel layer that the ordinary mark
  // takes for links.
  connection_mark_for_close_internal(conn);
  conn->hold_open_until_flushed = 1;
  run_once();
  EXPECT_EQ(smartlist_len(get_connection_array()), 0);
  std::string got;
  EXPECT_TRUE(peer_sees_eof(peer_of(0), &got));
  EXPECT_EQ(got, "");
}

// Marking a link directly is redirected: a warning is logged, the channel goes to closing with an
// error as the reason, and the connection ends up marked as well.
TEST_F(Registry, MarkingALinkGoesThroughItsChannel)
{
  connection_t *conn = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  channel_tls_t chan = {};
  chan.base_.state = CHANNEL_STATE_OPEN;
  chan.conn = TO_OR_CONN(conn);
  TO_OR_CONN(conn)->chan = &chan;
  LogCapture log(LOG_WARN);
  connection_mark_for_close(conn);
  EXPECT_TRUE(log.contains("Something tried to close an or_connection_t without going through "
                           "channels at"));
  EXPECT_TRUE(conn->marked_for_close);
  EXPECT_EQ(chan.base_.state, CHANNEL_STATE_CLOSING);
  EXPECT_EQ(chan.base_.reason_for_closing, CHANNEL_CLOSE_FOR_ERROR);
  // The channel is a local variable. The link must let go of it before the teardown frees the
  // connection, or it would point into a dead stack frame.
  TO_OR_CONN(conn)->chan = nullptr;
}

// An immediate close discards the seven queued bytes and takes away the events, but the connection
// object stays. That is why a second call is possible; it only logs that the connection is already
// closed.
TEST_F(Registry, CloseImmediateTwiceOnALinkedConnection)
{
  connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *b = connection_new(CONN_TYPE_DIR, AF_INET);
  for (connection_t *c : {a, b}) {
    c->state = DIR_CONN_STATE_CLIENT_SENDING;
    c->purpose = DIR_PURPOSE_SERVER;
  }
  connection_link_connections(a, b);
  connection_add(a);
  connection_add(b);
  connection_buf_add("dropped", 7, a);
  LogCapture log(LOG_DEBUG);
  connection_close_immediate(a);
  EXPECT_TRUE(a->linked_conn_is_closed);
  EXPECT_EQ(a->outbuf_flushlen, 0u);
  EXPECT_EQ(buf_datalen(a->outbuf), 0u);
  EXPECT_EQ(a->read_event, nullptr);
  EXPECT_TRUE(log.contains("7 bytes on outbuf."));
  log.clear();
  connection_close_immediate(a);
  EXPECT_TRUE(log.contains("Attempt to close already-closed connection."));
}

// ---- Held open ------------------------------------------------------------------

TEST_F(DeferredClose, HeldOpenOutputReachesASlowReaderBeforeTheEnd)
{
  // Queues one mebibyte and marks the connection at once. The output has to arrive complete and in
  // order before the end of input.
  connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING);
  // The fill depends on the position, also across blocks of 4096, so lost or swapped pieces would
  // show in the comparison.
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = char(i * 7 + (i >> 12));
  connection_buf_add(sent.data(), sent.size(), conn);
  connection_mark_and_flush(conn);
  std::string got;
  bool eof = false;
  char buf[1000];
  // Takes at most 1000 bytes per turn of the loop, so the transfer needs over a thousand turns.
  // The upper limit makes a stalled transfer fail instead of hanging the test. A negative result
  // just means nothing has arrived yet.
  for (int i = 0; i < 200000 && !eof; ++i) {
    const ssize_t n = read(peer_of(0), buf, sizeof(buf));
    if (n == 0)
      eof = true;
    else if (n > 0)
      got.append(buf, size_t(n));
    run_once();
  }
  ASSERT_TRUE(eof);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(smartlist_len(get_connection_array()), 0);
}

// The peer never reads, so the flush gets stuck. At 14 seconds the connection is still held open,
// and at exactly 15 it is given up.
TEST_F(DeferredClose, HeldOpenWithoutAReaderIsGivenUpAfterFifteenSeconds)
{
  const time_t t0 = 1700000000;
  update_approx_time(t0);
  connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING);
  const uint64_t id = conn->global_identifier;
  // Small socket buffers, so that the queued output cannot all fit.
  const int small = 4096;
  ASSERT_EQ(setsockopt(conn->s, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(setsockopt(peer_of(0), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  std::string data(1 << 20, 'z');
  connection_buf_add(data.data(), data.size(), conn);
  connection_mark_and_flush(conn);
  // Enough turns to fill the small socket buffers, after which the rest of the output stays
  // queued.
  for (int i = 0; i < 20; ++i)
    run_once();
  ASSERT_EQ(connection_get_by_global_id(id), nullptr);  // marked: searches skip it
  ASSERT_TRUE(connection_in_array(conn));
  EXPECT_TRUE(conn->hold_open_until_flushed);

  LogCapture log(LOG_INFO);
  update_approx_time(t0 + 14);
  connection_expire_held_open();
  run_once();
  EXPECT_TRUE(connection_in_array(conn));
  EXPECT_FALSE(log.contains("Giving up"));

  // Expiry itself only ends the holding open and logs it. The connection leaves the array in the
  // next turn of the loop.
  update_approx_time(t0 + 15);
  connection_expire_held_open();
  EXPECT_TRUE(log.contains("Giving up on marked_for_close conn that's been flushing for 15s "
                           "(fd "));
  for (const auto &m : log.messages()) {
    // A directory server's own connection gives up quietly.
    if (m.msg.find("Giving up") != std::string::npos) {
      EXPECT_EQ(m.severity, LOG_INFO);
    }
  }
  run_once();
  EXPECT_EQ(smartlist_len(get_connection_array()), 0);
  EXPECT_TRUE(log.contains("We stalled too much while trying to write"));
  update_approx_time(0);
}

// Buckets that allow nothing stop a held-open connection where it stands.
TEST_F(DeferredClose, HeldOpenWithEmptyBucketsStopsAndStays)
{
  or_options_t *o = get_options_mutable();
  // A copy to take single values from at the end. Only the five changed fields are written back,
  // which leaves the rest of the live options alone.
  const or_options_t saved = *o;
  o->CountPrivateBandwidth = 0;
  o->BandwidthRate = o->BandwidthBurst = 1 << 20;
  o->RelayBandwidthRate = o->RelayBandwidthBurst = 0;
  update_approx_time(1000000);
  // Comes after the options and the time are set, because the bucket is built from them.
  connection_bucket_init();
  connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_SENDING);
  conn->purpose = 14;
  ASSERT_GE(zub_addr_parse(&conn->addr, "192.0.2.5"), 0);  // not internal: limited
  // Reading is switched on so that the test can see the closing code switch it off again.
  connection_start_reading(conn);
  connection_buf_add("queued", 6, conn);
  // Spends the whole burst of 1048576 bytes in both directions, leaving nothing for the connection
  // to write with.
  token_bucket_rw_dec(&global_bucket, 1 << 20, 1 << 20);
  connection_mark_and_flush(conn);
  // Called directly instead of turning the loop, so the state right after one closing pass can be
  // examined.
  close_closeable_connections();
  EXPECT_TRUE(connection_in_array(conn));
  EXPECT_TRUE(connection_is_on_closeable_list(conn));
  EXPECT_FALSE(connection_is_reading(conn));
  EXPECT_FALSE(connection_is_writing(conn));
  // Both flags record that bandwidth was the reason for stopping. The connection stays marked and
  // listed with its six bytes still queued.
  EXPECT_TRUE(conn->read_blocked_on_bw && conn->write_blocked_on_bw);
  EXPECT_EQ(conn->outbuf_flushlen, 6u);
  char c;
  // A negative result, not zero: the peer has received no data and no end of input either.
  EXPECT_LT(read(peer_of(0), &c, 1), 0);  // nothing was sent
  o->CountPrivateBandwidth = saved.CountPrivateBandwidth;
  o->BandwidthRate = saved.BandwidthRate;
  o->BandwidthBurst = saved.BandwidthBurst;
  o->RelayBandwidthRate = saved.RelayBandwidthRate;
  o->RelayBandwidthBurst = saved.RelayBandwidthBurst;
  update_approx_time(0);
}

// ---- Bulk closing and teardown ---------------------------------------------------

TEST_F(Registry, BulkClosingByType)
{
  channel_tls_t chan = {};
  chan.base_.state = CHANNEL_STATE_OPEN;
  // The two flags are the expected state after each of the two bulk calls, in that order. A
  // listener marked by the first call stays marked through the second.
  struct Row {
    int type, state;
    bool listeners_marks, all_marks;
    connection_t *conn = nullptr;
  } rows[] = {
      {CONN_TYPE_CONTROL_LISTENER, 0, false, false},
      {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN, false, false},
      {CONN_TYPE_OR_LISTENER, 0, true, true},
      {CONN_TYPE_AP_LISTENER, 0, true, true},
      {CONN_TYPE_DIR_LISTENER, 0, true, true},
      {CONN_TYPE_OR, OR_CONN_STATE_CONNECTING, false, true},  // with a channel
      {CONN_TYPE_OR, OR_CONN_STATE_CONNECTING, false, true},  // without
      {CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, false, true},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, false, true},
      {CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, false, true},
      {CONN_TYPE_EXT_OR, EXT_OR_CONN_STATE_OPEN, false, true},
  };
  for (Row &row : rows)
    row.conn = add(row.type, row.state);
  // Rows 5 and 6 are the same kind of link, but only row 5 gets a channel. The bulk close must go
  // through that channel without a warning and warn once for row 6.
  TO_OR_CONN(rows[5].conn)->chan = &chan;
  chan.conn = TO_OR_CONN(rows[5].conn);

  connection_mark_all_noncontrol_listeners();
  for (const Row &row : rows)
    EXPECT_EQ(bool(row.conn->marked_for_close), row.listeners_marks) << row.type;

  LogCapture log(LOG_WARN);
  connection_mark_all_noncontrol_connections();
  for (const Row &row : rows)
    EXPECT_EQ(bool(row.conn->marked_for_close), row.all_marks) << row.type;
  EXPECT_EQ(chan.base_.state, CHANNEL_STATE_CLOSING);  // closed normally
  EXPECT_EQ(log.count("without going through channels"), 1);  // only the one without
  // Row 7 is the client stream, which also records a reason for its end.
  EXPECT_EQ(TO_EDGE_CONN(rows[7].conn)->end_reason, END_STREAM_REASON_HIBERNATING);
  // Done before the loop runs, since that frees the connection while the channel is a local
  // variable.
  TO_OR_CONN(rows[5].conn)->chan = nullptr;

  run_once();
  // Of the eleven rows nine were marked, so the control connection and its listener are what
  // remains.
  EXPECT_EQ(smartlist_len(get_connection_array()), 2);
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array()))
    EXPECT_TRUE(conn->type == CONN_TYPE_CONTROL || conn->type == CONN_TYPE_CONTROL_LISTENER);
}

TEST_F(Registry, FreeAllReleasesLiveConnectionsOfEveryKind)
{
  // The types and states run in parallel: entry i of one belongs to entry i of the other. The two
  // listeners at the end use state 0.
  const int types[] = {CONN_TYPE_OR,  CONN_TYPE_EXT_OR,        CONN_TYPE_EXIT,
                       CONN_TYPE_AP,  CONN_TYPE_DIR,           CONN_TYPE_CONTROL,
                       CONN_TYPE_OR_LISTENER, CONN_TYPE_AP_DNS_LISTENER};
  const int states[] = {OR_CONN_STATE_CONNECTING, EXT_OR_CONN_STATE_OPEN,
                        EXIT_CONN_STATE_OPEN,     AP_CONN_STATE_SOCKS_WAIT,
                        DIR_CONN_STATE_CLIENT_READING, CONTROL_CONN_STATE_OPEN, 0, 0};
  for (size_t i = 0; i < std::size(types); ++i) {
    connection_t *conn = add(types[i], states[i]);
    fill_owned_members(conn);
    if (types[i] == CONN_TYPE_CONTROL)
      TO_CONTROL_CONN(conn)->event_mask = 0xff;
    connection_start_reading(conn);
  }
  // One connection is waiting to be closed when everything is freed, so it is in the array and on
  // the closeable list at the same time.
  connection_t *marked = add();
  connection_mark_for_close(marked);
  connection_free_all();
  EXPECT_EQ(smartlist_len(get_connection_array()), 0);
  // Covers the eight kinds and the marked connection. An end of input at the peer shows that the
  // socket was really closed.
  for (size_t i = 0; i < peers.size(); ++i)
    EXPECT_TRUE(peer_sees_eof(peer_of(i)));
  zub_mainloop_free_all();
  initialize_mainloop_events();
}

// ---- Handler failures, give-up severities, misuse -------------------------------

int failing_read(connection_t *)
{
  // Reports failure without touching the socket. The counter still goes up, so the test can tell
  // that the loop got here.
  ++recorder->calls;
  return -1;
}
int failing_write(connection_t *, int)
{
  ++recorder->calls;
  return -1;
}

// A handler returning -1 must lead to a warning and to the connection being closed and freed, for
// reading and for writing alike.
TEST_F(DeferredClose, FailedHandlersMarkTheConnection)
{
  struct {
    bool on_write;
    const char *warning;
  } rows[] = {{false, "Unhandled error on read for Exit connection (fd "},
              {true, "unhandled error on write for Exit connection (fd "}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.warning);
    rec.calls = 0;
    // Peers pile up over the rows, so the index of the coming connection is the size before add().
    const size_t peer_index = peers.size();
    connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
    if (row.on_write) {
      use_handlers(recording_read, failing_write);
      // A fresh socket has room for output, so the write callback comes by itself. The read row
      // needs a byte from the peer to be woken.
      connection_start_writing(conn);
    } else {
      use_handlers(failing_read, nullptr);
      connection_start_reading(conn);
      ASSERT_EQ(write(peer_of(peer_index), "x", 1), 1);
    }
    LogCapture log(LOG_WARN);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 10));
    EXPECT_TRUE(log.contains(row.warning));
    EXPECT_EQ(smartlist_len(get_connection_array()), 0);
    EXPECT_TRUE(peer_sees_eof(peer_of(peer_index)));
  }
  use_handlers(recording_read, nullptr);
}

// Giving up is logged quietly for exit streams and for a directory server's replies, but as a
// notice for a directory client and for a control connection.
TEST_F(Registry, GiveUpSeverityDependsOnTheKind)
{
  const time_t t0 = 1700000000;
  update_approx_time(t0);
  struct Row {
    int type, state, purpose, severity;
    connection_t *conn = nullptr;
  } rows[] = {
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, LOG_INFO},
      {CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING, DIR_PURPOSE_SERVER, LOG_INFO},
      {CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_SENDING, 14, LOG_NOTICE},
      {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN, 0, LOG_NOTICE},
  };
  for (Row &row : rows) {
    row.conn = add(row.type, row.state);
    row.conn->purpose = unsigned(row.purpose);
    connection_mark_for_close(row.conn);
    // Set by hand after marking, as nothing is queued here and only the expiry is of interest.
    row.conn->hold_open_until_flushed = 1;
  }
  LogCapture log(LOG_INFO);
  update_approx_time(t0 + 15);
  connection_expire_held_open();
  std::vector<int> severities;
  for (const auto &m : log.messages()) {
    if (m.msg.find("Giving up on marked_for_close conn") != std::string::npos)
      severities.push_back(m.severity);
  }
  // The messages are matched to the rows by position, which holds because the connections are
  // visited in the order they were added.
  ASSERT_EQ(severities.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(severities[i], rows[i].severity) << i;
    // Clearing the flag is what lets the next closing pass free the connection.
    EXPECT_FALSE(rows[i].conn->hold_open_until_flushed);
  }
  update_approx_time(0);
}

// Each death check runs in a child process, so the same connection can be reused: what the failing
// calls do is not seen here. Line numbers must lie between 1 and 65535, which is why 0 and 65536
// both abort.
TEST_F(Registry, MisuseIsFatal)
{
  connection_t *conn = add();
  EXPECT_DEATH(connection_mark_for_close_(conn, 0, "f.cc"), assertion_re("line"));
  EXPECT_DEATH(connection_mark_for_close_(conn, 65536, "f.cc"), assertion_re("line < 1 << 16"));
  EXPECT_DEATH(connection_mark_for_close_(conn, 10, nullptr), assertion_re("file"));
  EXPECT_DEATH(connection_add(conn), assertion_re("conn->conn_array_index == -1"));
  EXPECT_DEATH(connection_free_(conn), assertion_re("!connection_in_array(conn)"));
  // This mark happens in the test's own process and changes the outcome of the same free call. The
  // connection is still in the array, yet the closeable list is what the assertion now names, so
  // that check comes first.
  connection_mark_for_close(conn);
  EXPECT_DEATH(connection_free_(conn), assertion_re("!connection_is_on_closeable_list(conn)"));
  connection_t *unmarked = add();
  // Holding open is only allowed for marked connections. The flag is taken back below so that it
  // cannot trip a later check.
  unmarked->hold_open_until_flushed = 1;
  EXPECT_DEATH(connection_expire_held_open(), assertion_re("conn->marked_for_close"));
  unmarked->hold_open_until_flushed = 0;
  // Has neither a socket nor a partner, so there is nothing the loop could watch. It never enters
  // the array and is freed by hand.
  connection_t *loose = connection_new(CONN_TYPE_DIR, AF_INET);
  EXPECT_DEATH(connection_add(loose),
               assertion_part_re("SOCKET_OK(conn->s) || conn->linked"));
  connection_free(loose);
}

}  // namespace
