#include "core/mainloop/connection_bucket.h"

#include <gtest/gtest.h>

#include <climits>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_bucket_internal.h"
#include "core/or/channeltls.h"
#include "core/or/channel.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/stats/rephist_internal.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace {

TEST(BucketShare, Table)
{
  struct Case {
    int64_t base;
    int priority;
    int64_t global, conn, expected;
  } cases[] = {
      {498, 1, 80000, -1, 9960},    // an eighth, in whole relay payloads
      {498, 1, 80000, 5000, 5000},  // the connection's own bucket is smaller
      {498, 1, 1000, -1, 1000},     // below the floor: what is left globally
      {498, 1, 1000000, -1, 15936}, // at most 32 payloads with priority
      {498, 0, 1000000, -1, 7968},  // 16 without
      {498, 0, 5000, -1, 996},      // at least 2 payloads while the global value holds them
      {498, 1, 5000, -1, 1992},     // 4 with priority
      {498, 1, 80000, 20000, 9960}, // a larger connection value does not raise it
      {498, 1, 0, -1, 0},
      {498, 1, 80000, 0, 0},
      {514, 1, int64_t(1) << 40, -1, 16448},
      {512, 0, 2147483647, 100, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << c.priority << " " << c.global << " " << c.conn);
    EXPECT_EQ(connection_bucket_get_share(c.base, c.priority, c.global, c.conn), c.expected);
  }
}

// Options and bucket state put back after every test.
struct Buckets : RegistryTest {
  void SetUp() override
  {
    RegistryTest::SetUp();
    saved_ = *get_options_mutable();
    or_options_t *o = get_options_mutable();
    o->CountPrivateBandwidth = 0;
    o->BandwidthRate = o->BandwidthBurst = 1 << 20;
    o->RelayBandwidthRate = o->RelayBandwidthBurst = 0;
    o->TokenBucketRefillInterval = 0;
    o->AccountingMax = 0;
    o->AuthoritativeDir = 0;
    *rep_hist_get_totals() = {};
    accounting_reset_for_test();
    update_approx_time(1000000);
    write_buckets_last_empty_at = -100;
    connection_bucket_init();
  }
  void TearDown() override
  {
    RegistryTest::TearDown();
    or_options_t *o = get_options_mutable();
    o->CountPrivateBandwidth = saved_.CountPrivateBandwidth;
    o->BandwidthRate = saved_.BandwidthRate;
    o->BandwidthBurst = saved_.BandwidthBurst;
    o->RelayBandwidthRate = saved_.RelayBandwidthRate;
    o->RelayBandwidthBurst = saved_.RelayBandwidthBurst;
    o->TokenBucketRefillInterval = saved_.TokenBucketRefillInterval;
    o->AccountingMax = saved_.AccountingMax;
    o->AuthoritativeDir = saved_.AuthoritativeDir;
  }
  // An unregistered connection whose peer is `addr`, freed with the test.
  connection_t *conn_from(int type, const char *addr)
  {
    connection_t *conn = connection_new(type, AF_INET);
    if (addr) {
      EXPECT_GE(zub_addr_parse(&conn->addr, addr), 0) << addr;
    }
    owned_.push_back(conn);
    return conn;
  }
  ~Buckets() override
  {
    for (connection_t *c : owned_)
      connection_free_minimal(c);
  }
  std::vector<connection_t *> owned_;
  or_options_t saved_;
};

TEST_F(Buckets, WhoIsLimited)
{
  struct Case {
    const char *addr; // null: a unix socket
    bool linked, count_private;
    int expected;
  } cases[] = {
      {"192.0.2.1", false, false, 1}, // a documentation-range peer is not internal
      {"2001:db8::7", false, false, 1},
      {"127.0.0.1", false, false, 0},
      {"127.0.0.1", false, true, 1},
      {"10.1.2.3", false, false, 0},
      {"::1", false, false, 0},
      {nullptr, false, false, 0},
      {nullptr, false, true, 1},
      {"192.0.2.1", true, false, 0},
      {"192.0.2.1", true, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.addr ? c.addr : "unix") << " linked " << c.linked
                                    << " private " << c.count_private);
    get_options_mutable()->CountPrivateBandwidth = c.count_private;
    connection_t *conn = conn_from(CONN_TYPE_EXIT, c.addr);
    if (!c.addr)
      conn->addr.family = AF_UNIX;
    conn->linked = c.linked;
    EXPECT_EQ(connection_is_rate_limited(conn), c.expected);
  }
}

TEST_F(Buckets, OrConnectionLimits)
{
  const time_t now = approx_time();
  // Rate-limited open link: the smaller of the share and its own bucket.
  connection_t *conn = conn_from(CONN_TYPE_OR, "192.0.2.1");
  or_connection_t *or_conn = TO_OR_CONN(conn);
  conn->state = OR_CONN_STATE_OPEN;
  or_conn->wide_circ_ids = 1;
  token_bucket_rw_init(&or_conn->bucket, 1000, 1000, 0);
  conn->outbuf_flushlen = 100000;
  EXPECT_EQ(connection_bucket_read_limit(conn, now), 1000);
  EXPECT_EQ(connection_bucket_write_limit(conn, now), 1000);
  token_bucket_rw_dec(&or_conn->bucket, 1500, 1500);
  EXPECT_EQ(connection_bucket_read_limit(conn, now), 0);
  EXPECT_EQ(connection_bucket_write_limit(conn, now), 0);
  // With a full own bucket, the share in wide cells: 1 MiB / 8 caps at 32 cells.
  token_bucket_rw_init(&or_conn->bucket, 1 << 20, 1 << 20, 0);
  EXPECT_EQ(connection_bucket_read_limit(conn, now), 32 * 514);
  or_conn->wide_circ_ids = 0;
  EXPECT_EQ(connection_bucket_write_limit(conn, now), 32 * 512);

  // Not rate-limited: reads no more than its own bucket, writes everything.
  connection_t *local = conn_from(CONN_TYPE_OR, "127.0.0.1");
  local->state = OR_CONN_STATE_OPEN;
  token_bucket_rw_init(&TO_OR_CONN(local)->bucket, 700, 700, 0);
  local->outbuf_flushlen = 100000;
  EXPECT_EQ(connection_bucket_read_limit(local, now), 700);
  EXPECT_EQ(connection_bucket_write_limit(local, now), 100000);
  // Before it is open its own bucket does not count.
  local->state = OR_CONN_STATE_TLS_HANDSHAKING;
  EXPECT_EQ(connection_bucket_read_limit(local, now), 16384);

  // A directory connection gets no priority; relayed traffic takes the
  // smaller of the two global buckets.
  connection_t *dir = conn_from(CONN_TYPE_DIR, "192.0.2.2");
  dir->purpose = DIR_PURPOSE_SERVER;
  dir->outbuf_flushlen = 1 << 20;
  EXPECT_EQ(connection_bucket_write_limit(dir, now), 16 * 498);
  token_bucket_rw_dec(&global_relayed_bucket, 0, (1 << 20) - 4000);
  EXPECT_EQ(connection_bucket_write_limit(dir, now), 996);
}

TEST_F(Buckets, ChargingRecordsAndDecrements)
{
  const time_t now = approx_time();
  get_options_mutable()->AccountingMax = 1 << 30;
  connection_t *exit_conn = conn_from(CONN_TYPE_EXIT, "192.0.2.9");
  exit_conn->port = 443;
  exit_conn->state = EXIT_CONN_STATE_OPEN;
  const uint64_t read_before = get_bytes_read(), written_before = get_bytes_written();
  const int32_t global_read = token_bucket_rw_get_read(&global_bucket);

  connection_buckets_decrement(exit_conn, now, 100, 200);
  rep_hist_totals_t *h = rep_hist_get_totals();
  EXPECT_EQ(h->read, 100u);
  EXPECT_EQ(h->written, 200u);
  EXPECT_EQ(h->exit_read, 100u);
  EXPECT_EQ(h->exit_written, 200u);
  EXPECT_EQ(h->last_exit_port, 443);
  EXPECT_EQ(get_bytes_read() - read_before, 100u);
  EXPECT_EQ(get_bytes_written() - written_before, 200u);
  EXPECT_EQ(token_bucket_rw_get_read(&global_bucket), global_read - 100);
  const accounting_state_t *acct = accounting_get_state();
  EXPECT_EQ(acct->n_bytes_read_in_interval, 100u);
  EXPECT_EQ(acct->n_seconds_active_in_interval, 0u); // nothing recorded before
  connection_buckets_decrement(exit_conn, now + 7, 1, 1);
  EXPECT_EQ(acct->n_seconds_active_in_interval, 7u);
  connection_buckets_decrement(exit_conn, now + 3, 1, 1); // the clock went back
  EXPECT_EQ(acct->n_seconds_active_in_interval, 7u);
  EXPECT_EQ(acct->n_bytes_read_in_interval, 102u);

  // An impossible count is reported and charged as one byte.
  {
    LogCapture logs;
    const int32_t before = token_bucket_rw_get_write(&global_bucket);
    connection_buckets_decrement(exit_conn, now, 0, 2147483647);
    EXPECT_TRUE(logs.contains("Value out of range. num_read=0, num_written=2147483647, "
                              "connection type=Exit, state="));
    EXPECT_EQ(token_bucket_rw_get_write(&global_bucket), before - 1);
  }

  // A local directory server's bytes are directory bytes only.
  *h = {};
  connection_t *dir = conn_from(CONN_TYPE_DIR, "127.0.0.1");
  dir->purpose = DIR_PURPOSE_SERVER;
  const int32_t before = token_bucket_rw_get_write(&global_bucket);
  connection_buckets_decrement(dir, now, 30, 40);
  EXPECT_EQ(h->dir_read, 30u);
  EXPECT_EQ(h->dir_written, 40u);
  EXPECT_EQ(h->read + h->written, 0u);
  EXPECT_EQ(token_bucket_rw_get_write(&global_bucket), before);

  // An open link records under its identifier and spends its own pair too.
  connection_t *link = conn_from(CONN_TYPE_OR, "192.0.2.3");
  link->state = OR_CONN_STATE_OPEN;
  link->global_identifier = 77;
  token_bucket_rw_init(&TO_OR_CONN(link)->bucket, 5000, 5000, 0);
  connection_buckets_decrement(link, now, 10, 5000);
  EXPECT_EQ(h->last_or_conn_id, 77u);
  EXPECT_EQ(h->or_conn_written, 5000u);
  EXPECT_EQ(token_bucket_rw_get_read(&TO_OR_CONN(link)->bucket), 4990);
  EXPECT_EQ(token_bucket_rw_get_write(&TO_OR_CONN(link)->bucket), 0);
}

TEST_F(Buckets, GlobalRefillOncePerCoarseStamp)
{
  connection_t *conn = conn_from(CONN_TYPE_EXIT, "192.0.2.1");
  const uint32_t t0 = last_refilled_global_buckets_ts;
  token_bucket_rw_dec(&global_bucket, 1 << 20, 0);
  ASSERT_EQ(token_bucket_rw_get_read(&global_bucket), 0);
  // One second later (1024 stamp units per second at 16 units per step).
  connection_bucket_refill_single(conn, t0 + 1024);
  const int32_t refilled = token_bucket_rw_get_read(&global_bucket);
  EXPECT_GT(refilled, 0);
  // Another connection in the same stamp: the global pairs are left alone,
  // even if the bucket's own record would allow a refill.
  global_bucket.last_refilled_at_timestamp = t0;
  token_bucket_rw_dec(&global_bucket, 100, 0);
  connection_bucket_refill_single(conn, t0 + 1024);
  EXPECT_EQ(token_bucket_rw_get_read(&global_bucket), refilled - 100);
  EXPECT_EQ(last_refilled_global_buckets_ts, t0 + 1024);
}

TEST_F(Buckets, DryConnectionsPauseAndOneEventRestartsThem)
{
  int peer_a, peer_b, peer_c;
  connection_t *a = add_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer_a);
  connection_t *b = add_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer_b);
  connection_t *c = add_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer_c);
  for (connection_t *conn : {a, b, c})
    ASSERT_GE(zub_addr_parse(&conn->addr, "192.0.2.5"), 0);
  // b's socket stays unwritable, so only the re-enable event touches it.
  const std::string junk(65536, 'j');
  while (write(b->s, junk.data(), junk.size()) > 0) {
  }
  connection_start_reading(a);
  connection_start_writing(b);
  connection_stop_writing(a);
  connection_stop_reading(b);
  connection_start_reading(c);

  // Nothing is empty yet: nothing pauses.
  connection_consider_empty_read_buckets(a);
  EXPECT_FALSE(a->read_blocked_on_bw);
  EXPECT_EQ(reenable_blocked_connections_is_scheduled, 0);

  token_bucket_rw_dec(&global_bucket, 1 << 20, 1 << 20);
  LogCapture logs;
  connection_consider_empty_read_buckets(a);
  connection_consider_empty_write_buckets(b);
  EXPECT_TRUE(logs.contains("global read bucket exhausted. Pausing."));
  EXPECT_TRUE(logs.contains("global write bucket exhausted. Pausing."));
  EXPECT_TRUE(a->read_blocked_on_bw && !a->write_blocked_on_bw);
  EXPECT_TRUE(b->write_blocked_on_bw && !b->read_blocked_on_bw);
  EXPECT_FALSE(connection_is_reading(a));
  EXPECT_FALSE(connection_is_writing(b));
  EXPECT_EQ(reenable_blocked_connections_is_scheduled, 1);

  // The event runs once and restarts exactly what was paused.
  ASSERT_TRUE(run_until([&] { return reenable_blocked_connections_is_scheduled == 0; }));
  EXPECT_TRUE(connection_is_reading(a));
  EXPECT_FALSE(connection_is_writing(a));
  EXPECT_TRUE(connection_is_writing(b));
  EXPECT_FALSE(connection_is_reading(b));
  EXPECT_TRUE(connection_is_reading(c));
  EXPECT_FALSE(a->read_blocked_on_bw || b->write_blocked_on_bw);
  close(peer_a);
  close(peer_b);
  close(peer_c);
}

TEST_F(Buckets, RelayedAndOwnBucketReasons)
{
  int peer;
  connection_t *link = add_socket_conn(CONN_TYPE_OR, OR_CONN_STATE_OPEN, &peer);
  ASSERT_GE(zub_addr_parse(&link->addr, "192.0.2.1"), 0);
  token_bucket_rw_init(&TO_OR_CONN(link)->bucket, 100, 100, 0);
  token_bucket_rw_dec(&TO_OR_CONN(link)->bucket, 100, 0);
  LogCapture logs;
  // No channel: never used by a client, so relayed; the relayed pair is full.
  connection_consider_empty_read_buckets(link);
  EXPECT_TRUE(logs.contains("connection read bucket exhausted. Pausing."));
  link->read_blocked_on_bw = 0;
  token_bucket_rw_dec(&global_relayed_bucket, 1 << 20, 0);
  connection_consider_empty_read_buckets(link);
  EXPECT_TRUE(logs.contains("global relayed read bucket exhausted. Pausing."));
  // A client used it lately: not relayed, so its own bucket is the reason.
  TO_OR_CONN(link)->chan = zub_new_zero<channel_tls_t>();
  TO_OR_CONN(link)->chan->base_.timestamp_client = approx_time();
  logs.clear();
  connection_consider_empty_read_buckets(link);
  EXPECT_TRUE(logs.contains("connection read bucket exhausted. Pausing."));
  zub_free(TO_OR_CONN(link)->chan);
  close(peer);
}

TEST_F(Buckets, DirectoryAnswerGuard)
{
  const time_t now = approx_time();
  connection_t *dir = conn_from(CONN_TYPE_DIR, "192.0.2.1");
  dir->purpose = DIR_PURPOSE_SERVER;
  connection_t *local = conn_from(CONN_TYPE_DIR, "127.0.0.1");
  or_options_t *o = get_options_mutable();

  struct Case {
    uint64_t rate;
    int32_t bucket; // both global write buckets
    size_t attempt;
    int priority;
    bool authority;
    time_t emptied_ago;
    int expected;
  } cases[] = {
      {1000, 50000, 40000, 0, false, 100, 0},
      {1000, 50000, 60000, 0, false, 100, 1}, // larger than the bucket
      {1000, 50000, 100, 0, false, 1, 1},     // emptied within the last second
      {1000, 50000, 100, 1, false, 2, 0},
      {1000, 50000, 26000, 1, false, 100, 0}, // 50000 + 2000 >= 52000
      {1000, 50000, 26001, 1, false, 100, 1}, // two such answers do not fit
      {1000, 50000, 26001, 0, false, 100, 0}, // only priority 1 asks that
      {1000, 50000, 60000, 2, true, 0, 0},    // an authority's own business
      {1000, 50000, 60000, 2, false, 100, 1},
      {1000, 50000, 60000, 1, true, 100, 1},
      // Twice the largest rate does not fit in 32 bits.
      {2147483647, 50000, 50000, 1, false, 100, 0},
      {2147483647, 0, 1, 1, false, 100, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.bucket << " " << c.attempt << " prio "
                                    << c.priority << " auth " << c.authority << " ago "
                                    << c.emptied_ago);
    o->BandwidthRate = c.rate;
    o->AuthoritativeDir = c.authority;
    for (token_bucket_rw_t *b : {&global_bucket, &global_relayed_bucket}) {
      token_bucket_rw_init(b, 1 << 30, 1 << 30, 0);
      token_bucket_rw_dec(b, 0, (1 << 30) - c.bucket);
    }
    write_buckets_last_empty_at = now - c.emptied_ago;
    EXPECT_EQ(global_write_bucket_low(dir, c.attempt, c.priority), c.expected);
    EXPECT_EQ(global_write_bucket_low(local, c.attempt, c.priority), 0);
  }
}

} // namespace
