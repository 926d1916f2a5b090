#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/hooks.h"
#include "test_support.h"

namespace {

struct Io : RegistryTest {
  // Streams and directory connections here are only readable sockets:
  // their input stays where the read put it.
  void SetUp() override
  {
    RegistryTest::SetUp();
    connection_hooks()->connection_edge_process_inbuf = [](edge_connection_t *, int) { return 0; };
    connection_hooks()->connection_dir_process_inbuf = [](dir_connection_t *) { return 0; };
    connection_hooks()->connection_dir_reached_eof = [](dir_connection_t *) { return 0; };
  }
  void TearDown() override
  {
    RegistryTest::TearDown();
    for (int fd : peers_)
      close(fd);
  }
  connection_t *add(int type, int state)
  {
    int peer;
    connection_t *c = add_socket_conn(type, state, &peer);
    peers_.push_back(peer);
    return c;
  }
  std::vector<int> peers_;
  HookRestore<connection_hooks_t> restore_hooks_{connection_hooks()};
};

TEST_F(Io, OutbufTooFullPastTenCellPayloads)
{
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  conn->outbuf_flushlen = 5090;
  EXPECT_FALSE(connection_outbuf_too_full(conn));
  conn->outbuf_flushlen = 5091;
  EXPECT_TRUE(connection_outbuf_too_full(conn));
  conn->outbuf_flushlen = 0;
}

TEST_F(Io, TypeWithoutHandlerIsABug)
{
  listener_connection_t *l = listener_connection_new(CONN_TYPE_OR_LISTENER, AF_INET);
  LogCapture logs;
  EXPECT_EQ(connection_process_inbuf(&l->base_, 1), -1);
  EXPECT_TRUE(logs.contains("got unexpected conn type 3."));
  l->base_.s = 0; // the finished-flushing dispatcher skips socketless ones
  l->base_.linked = 1;
  EXPECT_EQ(connection_finished_flushing(&l->base_), -1);
  l->base_.linked = 0;
  l->base_.s = -1;
  // The flushed-some dispatcher has nothing to say for such a type.
  EXPECT_EQ(connection_flushed_some(&l->base_), 0);
  connection_free_minimal(&l->base_);
}

TEST_F(Io, AppendsToMarkedConnections)
{
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  connection_buf_add("abc", 3, conn);
  EXPECT_EQ(conn->outbuf_flushlen, 3u);
  connection_mark_for_close(conn);
  connection_buf_add("def", 3, conn);
  EXPECT_EQ(connection_get_outbuf_len(conn), 3u);
  conn->hold_open_until_flushed = 1;
  connection_buf_add("ghi", 3, conn);
  EXPECT_EQ(connection_get_outbuf_len(conn), 6u);
  EXPECT_EQ(conn->outbuf_flushlen, 6u);
  buf_t *extra = buf_new();
  buf_add(extra, "jk", 2);
  connection_buf_add_buf(conn, extra);
  EXPECT_EQ(buf_datalen(extra), 0u);
  EXPECT_EQ(conn->outbuf_flushlen, 8u);
  buf_free(extra);
  // A read on a marked connection takes nothing.
  ASSERT_EQ(write(peers_[0], "xyz", 3), 3);
  const size_t inbuf_before = connection_get_inbuf_len(conn);
  EXPECT_EQ(connection_handle_read(conn), 0);
  EXPECT_EQ(connection_get_inbuf_len(conn), inbuf_before);
}

TEST_F(Io, ZeroByteFinishingAppendEndsTheCompressedStream)
{
  connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING);
  dir_connection_t *dir = TO_DIR_CONN(conn);
  dir->compress_state = zub_compress_new(1, GZIP_METHOD, HIGH_COMPRESSION);
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "router " + std::to_string(i) + " 127.0.0.1\n";
  connection_buf_add_compress(text.data(), text.size(), dir, 0);
  connection_buf_add_compress("", 0, dir, 1);
  EXPECT_EQ(conn->outbuf_flushlen, buf_datalen(conn->outbuf));
  size_t len = 0;
  char *z = buf_extract(conn->outbuf, &len);
  char *out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(zub_uncompress(&out, &out_len, z, len, GZIP_METHOD, 1, LOG_WARN), 0);
  EXPECT_EQ(std::string(out, out_len), text);
  zub_free(out);
  zub_free(z);
}

// A non-blocking connect toward a loopback port with nobody listening.
int connect_refused(int *port_out)
{
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t slen = sizeof(sin);
  bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  getsockname(l, reinterpret_cast<sockaddr *>(&sin), &slen);
  close(l); // the port is now free and refuses
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  *port_out = ntohs(sin.sin_port);
  return s;
}

TEST_F(Io, PendingConnectError)
{
  int port;
  const int s = connect_refused(&port);
  connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
  conn->s = s;
  zub_take_socket_ownership(s);
  conn->state = DIR_CONN_STATE_CONNECTING;
  conn->purpose = DIR_PURPOSE_SERVER;
  conn->address = zub_strdup("127.0.0.1");
  connection_add(conn);
  // Wait for the connect to resolve: the socket turns writable.
  fd_set w;
  FD_ZERO(&w);
  FD_SET(s, &w);
  timeval tv = {10, 0};
  ASSERT_EQ(select(s + 1, nullptr, &w, nullptr, &tv), 1);
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(connection_handle_write(conn, 0), -1);
  EXPECT_TRUE(logs.contains("in-progress connect failed. Removing. (Connection refused)"));
  EXPECT_TRUE(conn->marked_for_close);
  EXPECT_FALSE(SOCKET_OK(conn->s));
  EXPECT_FALSE(conn->in_connection_handle_write);
}

TEST_F(Io, CompletedConnectAndEndOfInput)
{
  // A socket pair is connected at once: the connect-finished step runs and
  // the output flushes.
  connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING);
  connection_buf_add("GET / HTTP/1.0\r\n\r\n", 18, conn);
  EXPECT_EQ(connection_handle_write(conn, 0), 0);
  EXPECT_FALSE(conn->marked_for_close);
  EXPECT_EQ(connection_get_outbuf_len(conn), 0u);
  char got[32];
  EXPECT_EQ(read(peers_[0], got, sizeof(got)), 18);

  // The peer's answer and its end of stream; end of input is reported once.
  ASSERT_EQ(write(peers_[0], "HTTP/1.0 200 OK\r\n\r\n", 19), 19);
  shutdown(peers_[0], SHUT_WR);
  conn->state = DIR_CONN_STATE_CLIENT_READING;
  connection_start_reading(conn);
  EXPECT_EQ(connection_handle_read(conn), 0);
  // The end of stream shows on the read after the data.
  EXPECT_EQ(connection_handle_read(conn), 0);
  EXPECT_TRUE(conn->inbuf_reached_eof);
  EXPECT_FALSE(connection_is_reading(conn));
  char *headers = nullptr;
  ASSERT_EQ(connection_fetch_from_buf_http(conn, &headers, 1024, nullptr, nullptr, 1024, 0), 1);
  EXPECT_STREQ(headers, "HTTP/1.0 200 OK\r\n\r\n");
  zub_free(headers);
}

// A connection that no bucket limits takes a burst in one read callback,
// into one chunk; a rate-limited one still takes only its share.
TEST_F(Io, ReadCallbackTakesWhatTheBucketsAllow)
{
  const std::string burst(40000, 'b');
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  ASSERT_EQ(write(peers_[0], burst.data(), burst.size()), ssize_t(burst.size()));
  connection_start_reading(conn);
  EXPECT_EQ(connection_handle_read(conn), 0);
  EXPECT_EQ(connection_get_inbuf_len(conn), burst.size());
  EXPECT_EQ(conn->inbuf->head, conn->inbuf->tail);

  or_options_t *o = get_options_mutable();
  const int saved = o->CountPrivateBandwidth;
  o->CountPrivateBandwidth = 1;
  connection_bucket_init();
  connection_t *limited = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  ASSERT_EQ(write(peers_[1], burst.data(), burst.size()), ssize_t(burst.size()));
  connection_start_reading(limited);
  const int64_t allowance = connection_bucket_read_limit(limited, approx_time());
  EXPECT_EQ(connection_handle_read(limited), 0);
  EXPECT_GT(connection_get_inbuf_len(limited), 0u);
  EXPECT_LE(int64_t(connection_get_inbuf_len(limited)), allowance);
  o->CountPrivateBandwidth = saved;
  connection_bucket_init();
}

TEST_F(Io, LinkedPartnerGoneGivesEndOfInput)
{
  connection_t *a = connection_new(CONN_TYPE_EXIT, AF_UNIX);
  connection_t *b = connection_new(CONN_TYPE_AP, AF_UNIX);
  a->state = EXIT_CONN_STATE_OPEN;
  a->purpose = EXIT_PURPOSE_CONNECT;
  b->state = AP_CONN_STATE_OPEN;
  connection_link_connections(a, b);
  connection_add(a);
  connection_add(b);
  connection_buf_add("hello", 5, a);
  EXPECT_EQ(connection_handle_read(b), 0);
  EXPECT_EQ(connection_get_inbuf_len(b), 5u);
  EXPECT_FALSE(b->inbuf_reached_eof);
  // Marked with nothing left to flush: the reader sees the end.
  connection_mark_for_close(a);
  EXPECT_EQ(connection_handle_read(b), 0);
  EXPECT_TRUE(b->inbuf_reached_eof);
}

// A rate-limited writer runs its bucket dry, pauses, is resumed by the
// re-enable event, and the peer gets every byte in order.
TEST_F(Io, WriterPausesOnEmptyBucketAndResumes)
{
  or_options_t *o = get_options_mutable();
  const or_options_t saved = *o;
  o->CountPrivateBandwidth = 1;
  o->BandwidthRate = 1 << 20;
  o->BandwidthBurst = 16384;
  o->RelayBandwidthRate = 0;
  o->TokenBucketRefillInterval = 10;
  connection_bucket_init();

  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 31 + i / 256);
  connection_buf_add(data.data(), data.size(), conn);
  std::string got;
  bool paused = false;
  char chunk[65536];
  const bool done = run_until(
      [&] {
        paused = paused || conn->write_blocked_on_bw;
        ssize_t n;
        while ((n = read(peers_[0], chunk, sizeof(chunk))) > 0)
          got.append(chunk, size_t(n));
        if (got.size() < data.size())
          event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE);
        return got.size() >= data.size();
      },
      100000);
  EXPECT_TRUE(done);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(conn->marked_for_close);
  o->CountPrivateBandwidth = saved.CountPrivateBandwidth;
  o->BandwidthRate = saved.BandwidthRate;
  o->BandwidthBurst = saved.BandwidthBurst;
  o->RelayBandwidthRate = saved.RelayBandwidthRate;
  o->TokenBucketRefillInterval = saved.TokenBucketRefillInterval;
  connection_bucket_init();
}

// Output added to a connection that may write now goes out in the same pass
// of the loop, from its write callback run by hand; the other kinds wait for
// the write event as before, and every one counts as writing meanwhile.
TEST_F(Io, OutputWrittenInThePassItIsAddedWhereTheSocketIsReady)
{
  connection_hooks()->connection_edge_flushed_some = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_edge_finished_flushing = [](edge_connection_t *) { return 0; };
  const struct {
    const char *name;
    int type, state;
    void (*prepare)(connection_t *);
    bool at_once;
  } rows[] = {
      {"open stream", CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, [](connection_t *) {}, true},
      {"connect in progress", CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, [](connection_t *) {},
       false},
      {"link still in its TLS handshake", CONN_TYPE_OR, OR_CONN_STATE_TLS_HANDSHAKING,
       [](connection_t *) {}, false},
      {"paused by its bucket", CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN,
       [](connection_t *c) { c->write_blocked_on_bw = 1; }, false},
      {"marked but held open", CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN,
       [](connection_t *c) {
         TO_EDGE_CONN(c)->edge_has_sent_end = 1;
         connection_mark_for_close(c);
         c->hold_open_until_flushed = 1;
       },
       false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    connection_t *conn = add(row.type, row.state);
    row.prepare(conn);
    connection_buf_add("abc", 3, conn);
    EXPECT_TRUE(connection_is_writing(conn));
    EXPECT_EQ(bool(conn->writing_soon), row.at_once);
    // More output in the same pass changes nothing about how it goes out.
    connection_buf_add("def", 3, conn);
    EXPECT_EQ(bool(conn->writing_soon), row.at_once);
    EXPECT_EQ(conn->outbuf_flushlen, 6u);
    if (!row.at_once) {
      // Nothing here could answer the write event: it stays unwatched.
      connection_stop_writing(conn);
      conn->outbuf_flushlen = 0;
      conn->hold_open_until_flushed = 0;
      continue;
    }
    run_once();
    char got[16];
    EXPECT_EQ(read(peers_.back(), got, sizeof(got)), 6);
    EXPECT_EQ(std::string(got, 6), "abcdef");
    EXPECT_FALSE(connection_wants_to_flush(conn));
    EXPECT_FALSE(connection_is_writing(conn));
    EXPECT_FALSE(conn->writing_soon);
  }
  // A stopped writer is not written by hand afterwards.
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  connection_buf_add("xyz", 3, conn);
  connection_stop_writing(conn);
  EXPECT_FALSE(connection_is_writing(conn));
  run_once();
  EXPECT_EQ(connection_get_outbuf_len(conn), 3u);
  conn->outbuf_flushlen = 0;
}

// What a socket does not take in that pass waits for the write event, and
// arrives whole and in order.
TEST_F(Io, WriteInThePassLeavesTheRestToTheWriteEvent)
{
  connection_hooks()->connection_edge_flushed_some = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_edge_finished_flushing = [](edge_connection_t *) { return 0; };
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 13 + i / 4096);
  connection_buf_add(data.data(), data.size(), conn);
  ASSERT_TRUE(conn->writing_soon);
  run_once();
  // A socket pair holds far less than a MiB.
  EXPECT_TRUE(connection_wants_to_flush(conn));
  EXPECT_FALSE(conn->writing_soon);
  EXPECT_TRUE(connection_is_writing(conn));
  std::string got;
  char chunk[65536];
  EXPECT_TRUE(run_until(
      [&] {
        ssize_t n;
        while ((n = read(peers_[0], chunk, sizeof(chunk))) > 0)
          got.append(chunk, size_t(n));
        return got.size() >= data.size();
      },
      100000));
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(connection_is_writing(conn));
}

// A writer stopped while its write event is watched stays watched until the
// event next reports, so that writing again in between changes no event
// state; that report writes nothing and unwatches it.
TEST_F(Io, AStoppedWriterStaysWatchedUntilTheEventNextReports)
{
  connection_hooks()->connection_edge_flushed_some = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_edge_finished_flushing = [](edge_connection_t *) { return 0; };
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 7 + i / 8192);
  connection_buf_add(data.data(), data.size(), conn);
  run_once();
  ASSERT_TRUE(connection_wants_to_flush(conn));
  ASSERT_TRUE(event_pending(conn->write_event, EV_WRITE, nullptr));
  std::string got;
  char chunk[65536];
  auto drain = [&] {
    ssize_t n;
    while ((n = read(peers_[0], chunk, sizeof(chunk))) > 0)
      got.append(chunk, size_t(n));
  };
  auto one_pass = [] { event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE); };

  connection_stop_writing(conn);
  EXPECT_FALSE(connection_is_writing(conn));
  EXPECT_TRUE(event_pending(conn->write_event, EV_WRITE, nullptr));
  // Output added now is written by hand; the full socket sends the writer
  // back to the event it still watches.
  connection_buf_add("abc", 3, conn);
  EXPECT_TRUE(conn->writing_soon);
  one_pass();
  EXPECT_TRUE(connection_is_writing(conn));
  EXPECT_TRUE(event_pending(conn->write_event, EV_WRITE, nullptr));

  connection_stop_writing(conn);
  const size_t left = connection_get_outbuf_len(conn);
  drain();
  one_pass();
  EXPECT_FALSE(event_pending(conn->write_event, EV_WRITE, nullptr));
  EXPECT_FALSE(connection_is_writing(conn));
  EXPECT_EQ(connection_get_outbuf_len(conn), left);

  connection_start_writing(conn);
  EXPECT_TRUE(run_until(
      [&] {
        drain();
        return got.size() >= data.size() + 3;
      },
      100000));
  EXPECT_TRUE(got == data + "abc");
}

// The write in the pass is charged to the buckets like any other.
TEST_F(Io, WriteInThePassIsChargedToTheBuckets)
{
  connection_hooks()->connection_edge_flushed_some = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_edge_finished_flushing = [](edge_connection_t *) { return 0; };
  or_options_t *o = get_options_mutable();
  const int saved = o->CountPrivateBandwidth;
  o->CountPrivateBandwidth = 1;
  connection_bucket_init();
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  const int32_t before = token_bucket_rw_get_write(&global_bucket);
  const std::string data(1000, 'w');
  connection_buf_add(data.data(), data.size(), conn);
  ASSERT_TRUE(conn->writing_soon);
  run_once();
  char got[2048];
  EXPECT_EQ(read(peers_[0], got, sizeof(got)), ssize_t(data.size()));
  EXPECT_EQ(token_bucket_rw_get_write(&global_bucket), before - int32_t(data.size()));
  EXPECT_EQ(token_bucket_rw_get_read(&global_bucket), token_bucket_rw_get_write(&global_bucket) +
                                                          int32_t(data.size()));
  o->CountPrivateBandwidth = saved;
  connection_bucket_init();
}

// A peer gone before the write in the pass: the stream ends for the error
// and the connection closes, as when the write event finds it.
TEST_F(Io, WriteInThePassFindsTheSocketFailed)
{
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  static int ended, ended_errno;
  ended = ended_errno = 0;
  connection_hooks()->connection_edge_end_errno = [](edge_connection_t *) {
    ++ended;
    ended_errno = errno;
    return 0;
  };
  connection_hooks()->connection_exit_about_to_close = [](edge_connection_t *) {};
  connection_hooks()->assert_connection_edge_not_dns_pending = [](const edge_connection_t *) {};
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  close(peers_[0]);
  peers_.clear();
  connection_buf_add("lost", 4, conn);
  ASSERT_TRUE(conn->writing_soon);
  LogCapture logs;
  run_once();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(ended_errno, EPIPE);
  // Marked and already released by the write callback's closing step.
  EXPECT_FALSE(smartlist_contains(get_connection_array(), conn));
  EXPECT_FALSE(logs.contains("unhandled error on write"));
  sigaction(SIGPIPE, &old, nullptr);
}

// Bytes a peer socket holds now, without waiting.
std::string take_now(int fd)
{
  std::string got;
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0;)
    got.append(chunk, size_t(n));
  return got;
}

// While a link's socket holds more input than its receive took, a stream's
// small output waits: each later read that leaves input waiting gives it
// one more write pass, and it goes in the sixteenth, whole and in order.
// With no input waiting it goes in the pass it was added in.
TEST_F(Io, StreamOutputWaitsForPassesWhileLinksHaveMoreInput)
{
  connection_hooks()->connection_edge_flushed_some = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_edge_finished_flushing = [](edge_connection_t *) { return 0; };
  connection_t *conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  const int peer = peers_.back();
  connection_note_link_read(false);
  connection_buf_add("now", 3, conn);
  EXPECT_FALSE(conn->write_held);
  run_once();
  EXPECT_EQ(take_now(peer), "now");
  connection_note_link_read(true);
  connection_buf_add("abc", 3, conn);
  EXPECT_TRUE(connection_is_writing(conn));
  std::string want = "abc";
  for (int pass = 1; pass < 16; ++pass) {
    run_once();
    ASSERT_EQ(take_now(peer), "") << "pass " << pass;
    EXPECT_TRUE(connection_is_writing(conn));
    connection_note_link_read(true);
    const std::string more(1, char('a' + pass));
    connection_buf_add(more.data(), 1, conn);
    want += more;
  }
  run_once();
  EXPECT_EQ(take_now(peer), want);
  EXPECT_FALSE(connection_is_writing(conn));
  EXPECT_FALSE(conn->write_held);
}

// Held output goes at once when it reaches the high-water mark, in the
// first pass after a read that left no input waiting, and within a short
// wait when no pass comes at all; a connection that goes away while it
// waits is forgotten.
TEST_F(Io, HeldStreamOutputGoesAtTheMarkWhenInputEndsOrAfterAWait)
{
  connection_hooks()->connection_edge_flushed_some = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_edge_finished_flushing = [](edge_connection_t *) { return 0; };
  connection_hooks()->connection_exit_about_to_close = [](edge_connection_t *) {};
  connection_hooks()->assert_connection_edge_not_dns_pending = [](const edge_connection_t *) {};

  // The mark: 32 cell payloads.
  connection_t *big = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  connection_note_link_read(true);
  connection_buf_add("head", 4, big);
  run_once();
  EXPECT_EQ(take_now(peers_.back()), "");
  connection_note_link_read(true);
  const std::string body(32 * 498, 'b');
  connection_buf_add(body.data(), body.size(), big);
  EXPECT_FALSE(big->write_held);
  run_once();
  EXPECT_EQ(take_now(peers_.back()), "head" + body);

  // The input ends: the next pass lets everything go.
  connection_t *a = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  const int peer_a = peers_.back();
  connection_t *b = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN);
  const int peer_b = peers_.back();
  connection_note_link_read(true);
  connection_buf_add("one", 3, a);
  connection_buf_add("two", 3, b);
  run_once();
  EXPECT_EQ(take_now(peer_a) + take_now(peer_b), "");
  connection_buf_add("!", 1, a);
  connection_note_link_read(false);
  run_once();
  EXPECT_EQ(take_now(peer_a), "one!");
  EXPECT_EQ(take_now(peer_b), "two");

  // No pass comes: the wait is bounded.
  connection_note_link_read(true);
  connection_buf_add("late", 4, a);
  run_once();
  EXPECT_EQ(take_now(peer_a), "");
  event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE);
  EXPECT_EQ(take_now(peer_a), "late");

  // Gone while it waits.
  connection_note_link_read(true);
  connection_buf_add("lost", 4, b);
  ASSERT_TRUE(b->write_held);
  TO_EDGE_CONN(b)->edge_has_sent_end = 1;
  connection_mark_for_close(b);
  connection_unlink(b);
  connection_note_link_read(true);
  run_once();
}

} // namespace
