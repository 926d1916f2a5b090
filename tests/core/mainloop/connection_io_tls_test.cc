// Reading and writing links through TLS in one process, the write path's
// handling of a failing flushed-some handler, and the client's check for a
// changed address after an outgoing connect.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <csignal>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "core/mainloop/connection_io_internal.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/channeltls.h"
#include "core/or/channel.h"
#include "core/or/circuitmux.h"
#include "core/or/connection_or.h"
#include "core/or/scheduler.h"
#include "core/or/scheduler_env.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/address.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"
#include "lib/tls/zubtls.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace {

crypto_pk_t *link_key()
{
  static crypto_pk_t *key = [] {
    crypto_pk_t *k = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate_key_with_bits(k, 1024), 0);
    return k;
  }();
  return key;
}

// Two OR connections on the ends of one socket pair, each with its TLS
// object, still in the TLS handshake. What arrives stays in the input
// buffers: these tests are about the bytes, not the cells.
struct TlsLink : RegistryTest {
  HookRestore<connection_hooks_t> restore_hooks_{connection_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    // Open channels with output ask the scheduler to write them, as in the daemon.
    SchedulerEnv::set_types({SCHEDULER_VANILLA});
    scheduler_init();
    connection_hooks()->connection_or_process_inbuf = [](or_connection_t *) { return 0; };
    // As in the daemon, a write to a vanished peer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, link_key(), link_key(),
                                   86400 * 7),
              0);
    int fds[2];
    make_socketpair(fds);
    server = add_link(fds[0], 1, &server_chan);
    client = add_link(fds[1], 0, &client_chan);
    // The client speaks first.
    connection_start_writing(client);
  }
  void TearDown() override
  {
    for (connection_t *conn : smartlist_range<connection_t>(get_connection_array()))
      if (conn->type == CONN_TYPE_OR)
        TO_OR_CONN(conn)->chan = nullptr;
    scheduler_free_all();
    SchedulerEnv::set_types({});
    RegistryTest::TearDown();
    circuitmux_free(server_chan.base_.cmux);
    circuitmux_free(client_chan.base_.cmux);
    zub_tls_free_all();
  }
  connection_t *add_link(int fd, int is_server, channel_tls_t *chan)
  {
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
    conn->s = fd;
    zub_take_socket_ownership(fd);
    conn->state = OR_CONN_STATE_TLS_HANDSHAKING;
    conn->address = zub_strdup("127.0.0.1");
    or_connection_t *or_conn = TO_OR_CONN(conn);
    or_conn->tls = zub_tls_new(fd, is_server);
    EXPECT_NE(or_conn->tls, nullptr);
    chan->base_.state = CHANNEL_STATE_OPENING;
    chan->base_.magic = TLS_CHAN_MAGIC;
    chan->base_.cmux = circuitmux_alloc();
    chan->base_.sched_heap_idx = -1; // in no scheduler heap yet, as a new channel
    // What closing a channel asks of its transport.
    chan->base_.get_remote_descr = [](channel_t *, int) { return "127.0.0.1:9001"; };
    or_conn->chan = chan;
    chan->conn = or_conn;
    connection_add(conn);
    connection_start_reading(conn);
    return conn;
  }
  bool handshake_done()
  {
    return server->state == OR_CONN_STATE_TLS_SERVER_RENEGOTIATING &&
           client->state == OR_CONN_STATE_OR_HANDSHAKING_V3;
  }
  // Both ends past the handshake, as the link layer leaves an open link,
  // with the client's first cell (VERSIONS, 5 + 6 bytes) taken off.
  void open_link()
  {
    ASSERT_TRUE(run_until([&] { return handshake_done(); }));
    ASSERT_TRUE(run_until([&] { return connection_get_inbuf_len(server) == 11; }));
    buf_clear(server->inbuf);
    // An open link reads and writes within its own bucket, which the link
    // layer sets up: here, plenty.
    for (connection_t *conn : {server, client}) {
      conn->state = OR_CONN_STATE_OPEN;
      token_bucket_rw_init(&TO_OR_CONN(conn)->bucket, 1u << 30, 1u << 30,
                           monotime_coarse_get_stamp());
    }
  }
  static std::string pattern(size_t n, int seed)
  {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
      s[i] = char(i * 131 + seed + i / 509);
    return s;
  }
  static std::string inbuf_of(connection_t *conn)
  {
    std::string s(connection_get_inbuf_len(conn), '\0');
    buf_peek(conn->inbuf, s.data(), s.size());
    return s;
  }
  connection_t *server = nullptr;
  connection_t *client = nullptr;
  channel_tls_t server_chan = {};
  channel_tls_t client_chan = {};
};

TEST_F(TlsLink, TheHandshakeGoesOnWithEmptyBucketsAndCostsNothing)
{
  or_options_t *o = get_options_mutable();
  const or_options_t saved = *o;
  o->CountPrivateBandwidth = 1;
  o->BandwidthRate = 20480;
  o->BandwidthBurst = 20480;
  o->RelayBandwidthRate = 0;
  monotime_enable_test_mocking();
  connection_bucket_init();
  // Dry, and the frozen clock never refills them.
  global_bucket.read_bucket.bucket = 0;
  global_bucket.write_bucket.bucket = 0;
  // The buckets as each side leaves the TLS handshake, before the first
  // cells (which do cost) go out.
  static std::vector<std::pair<int64_t, int64_t>> at_tls_done;
  at_tls_done.clear();
  connection_hooks()->connection_tls_continue_handshake = [](or_connection_t *c) {
    const int r = connection_tls_continue_handshake(c);
    if (c->base_.state != OR_CONN_STATE_TLS_HANDSHAKING)
      at_tls_done.emplace_back(token_bucket_rw_get_read(&global_bucket),
                               token_bucket_rw_get_write(&global_bucket));
    return r;
  };
  EXPECT_TRUE(run_until([&] { return handshake_done(); }));
  ASSERT_EQ(at_tls_done.size(), 2u);
  for (const auto &[read, write] : at_tls_done) {
    EXPECT_EQ(read, 0);
    EXPECT_EQ(write, 0);
  }
  EXPECT_FALSE(server->marked_for_close);
  EXPECT_FALSE(client->marked_for_close);
  monotime_disable_test_mocking();
  o->CountPrivateBandwidth = saved.CountPrivateBandwidth;
  o->BandwidthRate = saved.BandwidthRate;
  o->BandwidthBurst = saved.BandwidthBurst;
  o->RelayBandwidthRate = saved.RelayBandwidthRate;
  connection_bucket_init();
}

TEST_F(TlsLink, AnOpenLinkMovesDataBothWaysInOrder)
{
  open_link();
  const std::string up = pattern(300000, 1), down = pattern(70001, 2);
  connection_buf_add(up.data(), up.size(), client);
  connection_buf_add(down.data(), down.size(), server);
  ASSERT_TRUE(run_until([&] {
    return connection_get_inbuf_len(server) >= up.size() &&
           connection_get_inbuf_len(client) >= down.size();
  }, 100000));
  EXPECT_TRUE(inbuf_of(server) == up);
  EXPECT_TRUE(inbuf_of(client) == down);
  const or_connection_t *c = TO_OR_CONN(client);
  EXPECT_EQ(c->bytes_xmitted, up.size() + 11);
  // Records add their framing: more went on the wire than was sent.
  EXPECT_GT(c->bytes_xmitted_by_tls, up.size());
  EXPECT_FALSE(connection_wants_to_flush(client));
  EXPECT_FALSE(connection_is_writing(client));
}

// Records one receive took off the socket, beyond what the read allowance
// let through, wait with the connection: the socket will not report them
// again. A link whose reads are only capped reads on in the next passes; a
// rate-limited one, paused when its bucket runs dry, reads them when it is
// resumed.
TEST_F(TlsLink, RecordsAlreadyReceivedAreReadWithoutAnotherSocketEvent)
{
  open_link();
  or_options_t *o = get_options_mutable();
  const or_options_t saved = *o;
  monotime_enable_test_mocking();  // buckets refill only when told to
  or_connection_t *c = TO_OR_CONN(client);
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "rate limited" : "capped");
    o->CountPrivateBandwidth = limited;
    o->BandwidthRate = o->BandwidthBurst = 1u << 30;
    connection_bucket_init();
    buf_clear(client->inbuf);
    const std::string down = pattern(30000, limited ? 4 : 3);  // fits one receive
    // All of it reaches the client's socket before the client reads.
    connection_stop_reading(client);
    connection_buf_add(down.data(), down.size(), server);
    ASSERT_TRUE(run_until([&] { return !connection_wants_to_flush(server); }));
    token_bucket_rw_init(&c->bucket, 1u << 30, 4000, monotime_coarse_get_stamp());
    connection_start_reading(client);
    // One read callback, as the loop runs it when the socket is readable.
    ASSERT_EQ(0, connection_handle_read(client));
    ASSERT_GT(connection_get_inbuf_len(client), 0u);
    ASSERT_LT(connection_get_inbuf_len(client), down.size());
    char byte;
    ASSERT_EQ(-1, recv(client->s, &byte, 1, MSG_PEEK | MSG_DONTWAIT));
    if (limited) {
      ASSERT_TRUE(client->read_blocked_on_bw);
      run_until([] { return false; }, 5);
      ASSERT_LT(connection_get_inbuf_len(client), down.size());
      // What the re-enable event does once the bucket has refilled.
      token_bucket_rw_init(&c->bucket, 1u << 30, 1u << 30, monotime_coarse_get_stamp());
      connection_start_reading(client);
      client->read_blocked_on_bw = 0;
    }
    EXPECT_TRUE(run_until([&] { return connection_get_inbuf_len(client) == down.size(); }));
    EXPECT_TRUE(inbuf_of(client) == down);
  }
  monotime_disable_test_mocking();
  o->CountPrivateBandwidth = saved.CountPrivateBandwidth;
  o->BandwidthRate = saved.BandwidthRate;
  o->BandwidthBurst = saved.BandwidthBurst;
  connection_bucket_init();
}

// Output beyond one write callback's allowance, up to the two allowances a
// link's output mark holds, leaves in the pass that added it: the flush the
// allowance cut short runs on at once, rather than after the socket reports
// room it had all along.
TEST_F(TlsLink, OutputBeyondOneWriteAllowanceLeavesInThePassThatAddedIt)
{
  open_link();
  or_options_t *o = get_options_mutable();
  const or_options_t saved = *o;
  o->CountPrivateBandwidth = 1;
  o->BandwidthRate = o->BandwidthBurst = 1u << 30;
  connection_bucket_init();
  or_connection_t *c = TO_OR_CONN(client);
  c->wide_circ_ids = 1;  // an allowance of 32 cells of 514 bytes
  const uint64_t xmitted = c->bytes_xmitted;
  for (size_t cells : {33, 64}) {
    SCOPED_TRACE(cells);
    const std::string up = pattern(cells * 514, int(cells));
    connection_buf_add(up.data(), up.size(), client);
    ASSERT_LT(connection_bucket_write_limit(client, approx_time()), int64_t(up.size()));
    // One pass of the loop.
    event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(connection_get_outbuf_len(client), 0u);
    EXPECT_EQ(0, zub_tls_holds_unsent_output(c->tls));
    EXPECT_FALSE(connection_is_writing(client));
    ASSERT_TRUE(run_until([&] { return connection_get_inbuf_len(server) == up.size(); }));
    EXPECT_TRUE(inbuf_of(server) == up);
    buf_clear(server->inbuf);
  }
  EXPECT_EQ(c->bytes_xmitted - xmitted, (33 + 64) * 514u);
  o->CountPrivateBandwidth = saved.CountPrivateBandwidth;
  o->BandwidthRate = saved.BandwidthRate;
  o->BandwidthBurst = saved.BandwidthBurst;
  connection_bucket_init();
}

// A stand-in for the scheduler and a channel's queue on the client's end:
// cells go into the link's output as the link layer writes them, those
// queued behind as many at a time as fit under the output mark, when a
// flush has taken the output under its low-water mark.
namespace {
struct QueuedCells {
  static inline or_connection_t *link = nullptr;
  static inline std::string sent;
  static inline int behind = 0;
  static inline bool stuck = false;  // cells queued that never come
  static inline mainloop_event_t *run = nullptr;
  static void add(int n)
  {
    for (int i = 0; i < n; ++i) {
      const int k = int(sent.size() / 514);
      cell_t cell = {};
      cell.circ_id = 0x80000000u | uint32_t(k);
      cell.command = CELL_RELAY;
      memset(cell.payload, k, sizeof(cell.payload));
      packed_cell_t packed;
      cell_pack(&packed, &cell, 1);
      sent.append(reinterpret_cast<const char *>(packed.body), 514);
      connection_or_write_cell_to_buf(&cell, link);
    }
  }
  static void run_cb(mainloop_event_t *, void *)
  {
    const int n = std::min(behind, connection_or_num_cells_writeable(link));
    behind -= n;
    add(n);
  }
  static int queued(or_connection_t *) { return behind > 0 || stuck; }
  static int flushed_some(connection_t *conn)
  {
    if (conn == &link->base_ && behind && connection_get_outbuf_len(conn) < 16384)
      mainloop_event_activate(run);
    return 0;
  }
};
}  // namespace

// A link's flush leaves its last partial record while its channel has
// cells queued, for the cells the scheduler moves into the output later in
// the same pass (its event activated by the flush, after the event that
// sends held tails): they leave in one record with it. A tail no cells
// join, and a lone cell, still leave in the pass that added them, and every
// byte arrives once and in order. A write allowance of 32 cells makes one
// full record and leaves the rest of the next for the next callback, not a
// record of a cell's bytes. Records are counted by their framing, which the
// lone cell's record gives.
TEST_F(TlsLink, APartialLastRecordWaitsInThePassOnlyForCellsQueuedBehindIt)
{
  open_link();
  or_options_t *o = get_options_mutable();
  const or_options_t saved = *o;
  or_connection_t *c = TO_OR_CONN(client);
  c->wide_circ_ids = 1;  // an allowance, when limited, of 32 cells of 514 bytes
  QueuedCells::link = c;
  QueuedCells::run = mainloop_event_new(QueuedCells::run_cb, nullptr);
  connection_hooks()->connection_or_has_cells_queued = QueuedCells::queued;
  connection_hooks()->flushed_some = QueuedCells::flushed_some;
  const struct {
    const char *what;
    bool limited;
    int cells, behind;
    bool stuck;
    size_t records;
  } cases[] = {
      {"a lone cell, cells queued that never come", false, 1, 0, true, 1},
      {"nothing queued", false, 64, 0, false, 3},
      {"cells queued that never come", false, 64, 0, true, 3},
      // Two full records a round, each round's tail joining the next
      // round's first; in records of their own the tails would make 9.
      {"cells queued come in the pass", false, 64, 128, false, 7},
      // Two allowances of 32 cells, each in two records.
      {"limited, nothing queued", true, 64, 0, false, 4},
      // One full record, the rest within the next allowance.
      {"limited, 63 cells, nothing queued", true, 63, 0, false, 2},
      // More than two allowances, as a held tail and the cells that join
      // it can be: the third flush follows in the pass too.
      {"limited, 65 cells, nothing queued", true, 65, 0, false, 4},
      // Each allowance ends at a record's end, the last of a round's
      // output left for the next round.
      {"limited, cells queued come in the pass", true, 64, 128, false, 7},
  };
  size_t framing = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    o->CountPrivateBandwidth = k.limited;
    o->BandwidthRate = o->BandwidthBurst = 1u << 30;
    connection_bucket_init();
    QueuedCells::sent.clear();
    QueuedCells::behind = k.behind;
    QueuedCells::stuck = k.stuck;
    const uint64_t plain = c->bytes_xmitted, raw = c->bytes_xmitted_by_tls;
    QueuedCells::add(k.cells);
    const std::string &sent = QueuedCells::sent;
    if (k.limited) {
      ASSERT_EQ(connection_bucket_write_limit(client, approx_time()), 32 * 514);
    }
    // One pass of the loop.
    event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(QueuedCells::behind, 0);
    EXPECT_EQ(connection_get_outbuf_len(client), 0u);
    EXPECT_EQ(0, zub_tls_holds_unsent_output(c->tls));
    EXPECT_FALSE(connection_is_writing(client));
    ASSERT_TRUE(run_until([&] { return connection_get_inbuf_len(server) == sent.size(); }));
    EXPECT_TRUE(inbuf_of(server) == sent);
    buf_clear(server->inbuf);
    ASSERT_EQ(c->bytes_xmitted - plain, sent.size());
    const uint64_t overhead = c->bytes_xmitted_by_tls - raw - sent.size();
    if (!framing)
      framing = overhead;
    EXPECT_EQ(overhead, k.records * framing);
  }
  mainloop_event_free(QueuedCells::run);
  o->CountPrivateBandwidth = saved.CountPrivateBandwidth;
  o->BandwidthRate = saved.BandwidthRate;
  o->BandwidthBurst = saved.BandwidthBurst;
  connection_bucket_init();
}

TEST_F(TlsLink, APeerThatCloseFailsTheReadAndTheChannel)
{
  open_link();
  // The client's end goes away without a TLS close: an unexpected close.
  connection_close_immediate(client);
  connection_or_close_normally(TO_OR_CONN(client), 0);
  LogCapture logs;
  // The failed link is closed and freed in the pass that fails it.
  ASSERT_TRUE(run_until([&] { return !smartlist_contains(get_connection_array(), server); }));
  server = nullptr;
  EXPECT_TRUE(logs.contains("TLS connection closed on read. Closing. (Nickname not set, "
                            "address 127.0.0.1)"));
  // Freeing the connection finished its channel's close.
  EXPECT_EQ(server_chan.base_.state, CHANNEL_STATE_ERROR);
  EXPECT_EQ(server_chan.base_.reason_for_closing, CHANNEL_CLOSE_FOR_ERROR);
  EXPECT_EQ(server_chan.conn, nullptr);
}

TEST_F(TlsLink, GarbageDuringTheHandshakeFailsTheWritePath)
{
  // The client is replaced by plain bytes on the socket.
  const int fd = client->s;
  const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, garbage, sizeof(garbage) - 1), ssize_t(sizeof(garbage) - 1));
  LogCapture logs;
  EXPECT_EQ(connection_handle_write(server, 0), -1);
  EXPECT_TRUE(server->marked_for_close);
  EXPECT_FALSE(SOCKET_OK(server->s));
  EXPECT_EQ(server_chan.base_.state, CHANNEL_STATE_CLOSING);
  EXPECT_EQ(server_chan.base_.reason_for_closing, CHANNEL_CLOSE_FOR_ERROR);
  EXPECT_FALSE(server->in_connection_handle_write);
}

// A link whose socket takes less than one flush made: the records left
// over wait behind an empty output buffer.
struct HeldLink : TlsLink {
  void SetUp() override
  {
    TlsLink::SetUp();
    open_link();
    or_connection_t *c = TO_OR_CONN(client);
    zub_tls_get_n_raw_bytes(c->tls, &raw_read, &raw_written);
    xmitted_by_tls = c->bytes_xmitted_by_tls;
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(client->s, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    connection_stop_reading(server);
    // One chunk of two records: the writer takes both before it sends.
    buf_t *out = buf_new();
    chunk_t *chunk = buf_add_chunk_with_capacity(out, up.size(), 0);
    memcpy(CHUNK_WRITE_PTR(chunk), up.data(), up.size());
    chunk->datalen = up.size();
    out->datalen = up.size();
    connection_buf_add_buf(client, out);
    buf_free(out);
    ASSERT_TRUE(run_until([&] { return !connection_get_outbuf_len(client); }));
    ASSERT_EQ(1, zub_tls_holds_unsent_output(c->tls));
  }
  static size_t queued_on(int fd)
  {
    int n = 0;
    EXPECT_EQ(0, ioctl(fd, FIONREAD, &n));
    return size_t(n);
  }
  const std::string up = pattern(20000, 7);
  size_t raw_read = 0, raw_written = 0;
  uint64_t xmitted_by_tls = 0;
};

// The link keeps wanting to write, watched by the write event, until the
// socket has taken the rest; only what reached the socket counts as sent.
TEST_F(HeldLink, RecordsTheSocketHasNotTakenKeepTheLinkWriting)
{
  const or_connection_t *c = TO_OR_CONN(client);
  EXPECT_TRUE(connection_wants_to_flush(client));
  EXPECT_TRUE(connection_is_writing(client));
  EXPECT_FALSE(client->writing_soon);
  EXPECT_EQ(c->bytes_xmitted, up.size() + 11);
  EXPECT_EQ(c->bytes_xmitted_by_tls - xmitted_by_tls, queued_on(server->s));
  connection_start_reading(server);
  ASSERT_TRUE(run_until([&] { return connection_get_inbuf_len(server) >= up.size(); }));
  EXPECT_TRUE(inbuf_of(server) == up);
  EXPECT_TRUE(run_until([&] { return !connection_is_writing(client); }));
  EXPECT_FALSE(connection_wants_to_flush(client));
  EXPECT_EQ(0, zub_tls_holds_unsent_output(c->tls));
  EXPECT_GT(c->bytes_xmitted_by_tls - xmitted_by_tls, up.size());
}

// A link closed with its output flushed first sends the records still
// waiting for the socket, as it sends what its output buffer holds.
TEST_F(HeldLink, AClosingLinkSendsTheRecordsStillWaiting)
{
  static std::string got;
  got.clear();
  connection_hooks()->connection_or_process_inbuf = [](or_connection_t *c) {
    const size_t n = buf_datalen(c->base_.inbuf);
    std::string s(n, '\0');
    buf_get_bytes(c->base_.inbuf, s.data(), n);
    got += s;
    return 0;
  };
  // The socket grows room for the rest.
  const int large = 1 << 20;
  ASSERT_EQ(0, setsockopt(client->s, SOL_SOCKET, SO_SNDBUF, &large, sizeof(large)));
  connection_or_close_normally(TO_OR_CONN(client), 1);
  close_closeable_connections();
  ASSERT_FALSE(smartlist_contains(get_connection_array(), client));
  client = nullptr;
  connection_start_reading(server);
  ASSERT_TRUE(run_until([&] { return !smartlist_contains(get_connection_array(), server); }));
  server = nullptr;
  EXPECT_TRUE(got == up);
}

// The write path after a flushed-some handler failed.

struct FlushedSome : RegistryTest {
  void TearDown() override
  {
    connection_hooks()->flushed_some = nullptr;
    RegistryTest::TearDown();
    for (int fd : peers)
      close(fd);
  }
  std::vector<int> peers;
};

int failing_handler(connection_t *) { return -1; }
int failing_handler_that_marks(connection_t *conn)
{
  connection_mark_for_close(conn);
  return -1;
}

TEST_F(FlushedSome, AFailingHandlerEndsTheWriteWithMinusOneAndNothingElseRuns)
{
  for (auto handler : {failing_handler, failing_handler_that_marks}) {
    int peer = -1;
    connection_t *conn = add_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer);
    peers.push_back(peer);
    connection_hooks()->flushed_some = handler;
    connection_buf_add("all of it", 9, conn);
    ASSERT_TRUE(connection_is_writing(conn));
    LogCapture logs;
    // Everything flushed: without the failure the finished-flushing step
    // would now stop writing and return 0.
    EXPECT_EQ(connection_handle_write(conn, 0), -1);
    EXPECT_FALSE(connection_wants_to_flush(conn));
    EXPECT_TRUE(connection_is_writing(conn));
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_FALSE(logs.contains("Duplicate call to connection_mark_for_close"));
    char got[16];
    EXPECT_EQ(read(peer, got, sizeof(got)), 9);
  }
}

// The address-change check of a client after an outgoing connect.

struct IfaceAnswer {
  int calls = 0;
  zub_addr_t addr;
};
IfaceAnswer iface;
std::vector<int> changes;

int fake_interface_address6(int, sa_family_t family, zub_addr_t *addr)
{
  ++iface.calls;
  if (family != AF_INET)
    return -1;
  zub_addr_copy(addr, &iface.addr);
  return 0;
}
void record_change(int at_interface) { changes.push_back(at_interface); }

struct ClientAddressChange : RegistryTest {
  HookRestore<connection_hooks_t> restore_hooks_{connection_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    iface = IfaceAnswer();
    changes.clear();
    connection_hooks_t *n = connection_hooks();
    n->get_interface_address6 = fake_interface_address6;
    n->ip_address_changed = record_change;
    make_loopback_listener(&listener, &target);
  }
  void TearDown() override
  {
    get_options_mutable()->ORPort_set = 0;
    RegistryTest::TearDown();
    close(listener);
  }
  void set_iface(const char *text) { ASSERT_EQ(zub_addr_parse(&iface.addr, text), AF_INET); }
  // A directory connection whose connect from `local` just completed, run
  // through the write path.
  void connect_from(const char *local)
  {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, local, &from.sin_addr), 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 0);
    ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr *>(&target), sizeof(target)), 0);
    ASSERT_EQ(set_socket_nonblocking(s), 0);
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->s = s;
    zub_take_socket_ownership(s);
    conn->state = DIR_CONN_STATE_CONNECTING;
    conn->purpose = 14;
    conn->address = zub_strdup("127.0.0.1");
    connection_add(conn);
    EXPECT_EQ(connection_handle_write(conn, 0), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    if (accepted >= 0)
      close(accepted);
  }
  int listener = -1;
  sockaddr_in target = {};
};

TEST_F(ClientAddressChange, ANewLocalAddressOnAChangedInterfaceRotatesOnce)
{
  LogCapture logs;
  set_iface("10.0.0.1");
  connect_from("127.0.0.1");  // learns the interface address and this one
  EXPECT_EQ(iface.calls, 2);
  connect_from("127.0.0.1");  // seen before: no second look
  EXPECT_EQ(iface.calls, 2);
  set_iface("10.0.0.2");
  connect_from("127.0.0.1");  // still seen before, whatever the interface says
  EXPECT_TRUE(changes.empty());
  connect_from("127.0.0.2");  // new, and the interface moved
  EXPECT_EQ(changes, std::vector<int>{1});
  connect_from("127.0.0.1");  // forgotten with the change, but no new move
  connect_from("127.0.0.3");
  EXPECT_EQ(changes, std::vector<int>{1});
  EXPECT_EQ(logs.count("Our IP address has changed.  Rotating keys..."), 1);
}

TEST_F(ClientAddressChange, ARelayDoesNotCheck)
{
  get_options_mutable()->ORPort_set = 1;
  set_iface("10.0.0.1");
  connect_from("127.0.0.1");
  EXPECT_EQ(iface.calls, 0);
}

}  // namespace
