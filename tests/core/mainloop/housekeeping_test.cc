// The per-second look at every connection: wedged directory transfers, OR
// links that are too old, not open, idle or stuck, and keepalives; and the
// hooks that run when directory information arrives or none can be had.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_internal.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/mainloop/mainloop_timer_internal.h"
#include "core/or/channeltls.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "lib/log/protocol_warning.h"
#include "feature/control/control_events_internal.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "test_support.h"
#include "support/control_event_watch.h"

namespace {

constexpr time_t NOW = 1700000000;
constexpr int KEEPALIVE = 300;
constexpr int STALL = 30;

enum class Act { None, CloseFlush, CloseNoFlush, Keepalive, Pad, DirEof, Marked };

struct Recorded {
  std::vector<Act> acts;
  std::vector<std::pair<int, std::string>> connect_failures;
  int hibernating = 0;
};
Recorded rec;

int rec_hibernating(void) { return rec.hibernating; }
void rec_close(or_connection_t *, int flush)
{
  rec.acts.push_back(flush ? Act::CloseFlush : Act::CloseNoFlush);
}
void rec_connect_failed(or_connection_t *, int reason, const char *msg)
{
  rec.connect_failures.emplace_back(reason, msg);
}
void rec_write_cell(const cell_t *cell, or_connection_t *)
{
  const cell_t zero = {};
  EXPECT_EQ(0, memcmp(cell, &zero, sizeof(zero)));
  rec.acts.push_back(Act::Keepalive);
}
int rec_dir_eof(dir_connection_t *)
{
  rec.acts.push_back(Act::DirEof);
  return 0;
}
void rec_pad(channel_t *) { rec.acts.push_back(Act::Pad); }

struct Housekeeping : RegistryTest {
  HookRestore<mainloop_timer_hooks_t> restore_hooks_{mainloop_timer_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    rec = Recorded();
    mainloop_timer_hooks_t *n = mainloop_timer_hooks();
    n->we_are_hibernating = rec_hibernating;
    n->close_or_normally = rec_close;
    n->or_connect_failed = rec_connect_failed;
    n->write_cell = rec_write_cell;
    n->dir_reached_eof = rec_dir_eof;
    n->decide_to_pad_channel = rec_pad;
    or_options_t *options = get_options_mutable();
    saved_keepalive = options->KeepalivePeriod;
    saved_stall = options->TestingDirConnectionMaxStall;
    options->KeepalivePeriod = KEEPALIVE;
    options->TestingDirConnectionMaxStall = STALL;
  }
  void TearDown() override
  {
    // The links borrowed the test's channel and a stand-in TLS object.
    for (connection_t *conn : smartlist_range<connection_t>(get_connection_array()))
      if (conn->type == CONN_TYPE_OR) {
        TO_OR_CONN(conn)->chan = nullptr;
        TO_OR_CONN(conn)->tls = nullptr;
        conn->state = OR_CONN_STATE_CONNECTING;
      }
    for (int fd : peers)
      close(fd);
    mainloop_timer_free_all();
    get_options_mutable()->KeepalivePeriod = saved_keepalive;
    get_options_mutable()->TestingDirConnectionMaxStall = saved_stall;
    RegistryTest::TearDown();
  }
  connection_t *add(int type, int state)
  {
    int peer = -1;
    connection_t *conn = add_socket_conn(type, state, &peer);
    peers.push_back(peer);
    conn->timestamp_last_read_allowed = NOW;
    conn->timestamp_last_write_allowed = NOW;
    if (type == CONN_TYPE_OR)
      TO_OR_CONN(conn)->tls = reinterpret_cast<zub_tls_t *>(&fake_tls);
    return conn;
  }
  // The last connection added, housekept once at NOW.
  void run_last()
  {
    run_connection_housekeeping(smartlist_len(get_connection_array()) - 1, NOW);
  }
  std::vector<int> peers;
  channel_tls_t chan = {};
  int fake_tls = 0;
  int saved_keepalive = 0;
  int saved_stall = 0;
};

TEST_F(Housekeeping, WedgedDirectoryTransfers)
{
  struct {
    const char *what;
    int purpose;
    int read_ago, write_ago;
    size_t inbuf;
    Act expected;
  } cases[] = {
      {"server still sending", DIR_PURPOSE_SERVER, 100, STALL, 0, Act::None},
      {"server receiving, not sending", DIR_PURPOSE_SERVER, 0, STALL + 1, 0, Act::Marked},
      {"client still receiving", 14, STALL, 100, 0, Act::None},
      {"client sending, not receiving", 14, STALL + 1, 0, 0, Act::Marked},
      {"descriptor fetch with 1024 bytes", 6, STALL + 1, 0, 1024, Act::DirEof},
      {"descriptor fetch with 1023 bytes", 6, STALL + 1, 0, 1023, Act::Marked},
      {"other fetch with 4096 bytes", 14, STALL + 1, 0, 4096, Act::Marked},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rec.acts.clear();
    connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING);
    conn->purpose = unsigned(c.purpose);
    conn->timestamp_last_read_allowed = NOW - c.read_ago;
    conn->timestamp_last_write_allowed = NOW - c.write_ago;
    buf_clear(conn->inbuf);
    const std::string body(c.inbuf, 'x');
    buf_add(conn->inbuf, body.data(), body.size());
    LogCapture logs(LOG_INFO);
    run_last();
    if (conn->marked_for_close)
      rec.acts.push_back(Act::Marked);
    const std::vector<Act> want =
        c.expected == Act::None ? std::vector<Act>{} : std::vector<Act>{c.expected};
    EXPECT_EQ(rec.acts, want);
    EXPECT_EQ(logs.contains("Expiring wedged directory conn (fd " + std::to_string(conn->s) +
                            ", purpose " + std::to_string(c.purpose) + ")"),
              c.expected != Act::None);
    EXPECT_EQ(logs.contains("Trying to extract information from wedged server desc download."),
              c.expected == Act::DirEof);
  }
}

TEST_F(Housekeeping, AMarkedConnectionGetsNothingButItsEmptyStamp)
{
  connection_t *dir = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING);
  dir->timestamp_last_read_allowed = NOW - 1000;
  connection_mark_for_close(dir);
  run_last();
  connection_t *orc = add(CONN_TYPE_OR, OR_CONN_STATE_OPEN);
  TO_OR_CONN(orc)->chan = &chan;
  chan.base_.is_bad_for_new_circs = 1;
  connection_or_close_normally(TO_OR_CONN(orc), 0);
  run_last();
  EXPECT_TRUE(rec.acts.empty());
  EXPECT_EQ(TO_OR_CONN(orc)->timestamp_lastempty, NOW);
}

TEST_F(Housekeeping, OrLinks)
{
  struct {
    const char *what;
    int state;
    unsigned circuits;
    bool bad;
    int hibernating;
    size_t outbuf;
    int write_ago;
    int lastempty_ago;
    int had_circuits_ago;
    unsigned idle_timeout;
    Act expected;
    const char *log;
  } cases[] = {
      {"too old", OR_CONN_STATE_OPEN, 0, true, 0, 0, 0, 0, 0, 180, Act::CloseFlush,
       "[Too old]."},
      {"too old but carrying circuits", OR_CONN_STATE_OPEN, 2, true, 0, 0, 0, 0, 999, 180,
       Act::Pad, nullptr},
      {"not open, keepalive due", OR_CONN_STATE_TLS_HANDSHAKING, 1, false, 0, 0, KEEPALIVE,
       0, 0, 180, Act::CloseNoFlush, "Expiring non-open OR connection to fd"},
      {"not open, keepalive not due", OR_CONN_STATE_TLS_HANDSHAKING, 0, false, 0, 0,
       KEEPALIVE - 1, 0, 999, 180, Act::None, nullptr},
      {"hibernating, unused, empty", OR_CONN_STATE_OPEN, 0, false, 1, 0, 0, 0, 0, 180,
       Act::CloseFlush, "[Hibernating or exiting]."},
      {"hibernating, unused, output pending", OR_CONN_STATE_OPEN, 0, false, 1, 10, 0, 0, 0, 180,
       Act::Pad, nullptr},
      {"hibernating with circuits", OR_CONN_STATE_OPEN, 1, false, 1, 0, 0, 0, 0, 180,
       Act::Pad, nullptr},
      {"idle for its timeout", OR_CONN_STATE_OPEN, 0, false, 0, 0, 0, 0, 180, 180,
       Act::CloseNoFlush, "[no circuits for 180; timeout 180; noncanonical]."},
      {"idle one second short", OR_CONN_STATE_OPEN, 0, false, 0, 0, 0, 0, 179, 180, Act::Pad,
       nullptr},
      {"stuck for ten keepalive periods", OR_CONN_STATE_OPEN, 1, false, 0, 100, 10 * KEEPALIVE,
       10 * KEEPALIVE, 0, 180, Act::CloseNoFlush,
       "(100 bytes to flush; 3000 seconds since last write)"},
      {"emptied a second too late to be stuck", OR_CONN_STATE_OPEN, 1, false, 0, 100,
       10 * KEEPALIVE, 10 * KEEPALIVE - 1, 0, 180, Act::Pad, nullptr},
      {"keepalive due, output empty", OR_CONN_STATE_OPEN, 1, false, 0, 0, KEEPALIVE, 0, 0, 180,
       Act::Keepalive, "Sending keepalive to (127.0.0.1:"},
      {"keepalive due, output pending", OR_CONN_STATE_OPEN, 1, false, 0, 10, KEEPALIVE, 0, 0,
       180, Act::Pad, nullptr},
      {"keepalive not due", OR_CONN_STATE_OPEN, 1, false, 0, 0, KEEPALIVE - 1, 0, 0, 180,
       Act::Pad, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rec = Recorded();
    rec.hibernating = c.hibernating;
    chan = {};
    chan.base_.num_n_circuits = c.circuits;
    chan.base_.is_bad_for_new_circs = c.bad;
    chan.base_.timestamp_last_had_circuits = NOW - c.had_circuits_ago;
    connection_t *conn = add(CONN_TYPE_OR, c.state);
    or_connection_t *or_conn = TO_OR_CONN(conn);
    or_conn->chan = &chan;
    or_conn->idle_timeout = uint16_t(c.idle_timeout);
    or_conn->timestamp_lastempty = NOW - c.lastempty_ago;
    conn->timestamp_last_write_allowed = NOW - c.write_ago;
    buf_clear(conn->outbuf);
    const std::string pending(c.outbuf, 'o');
    buf_add(conn->outbuf, pending.data(), pending.size());
    LogCapture logs;
    run_last();
    const std::vector<Act> want =
        c.expected == Act::None ? std::vector<Act>{} : std::vector<Act>{c.expected};
    EXPECT_EQ(rec.acts, want);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    EXPECT_TRUE(rec.connect_failures.empty());
    if (c.circuits) {
      EXPECT_EQ(chan.base_.timestamp_last_had_circuits, NOW);
    }
    if (!c.outbuf) {
      EXPECT_EQ(or_conn->timestamp_lastempty, NOW);
    }
  }
}

TEST_F(Housekeeping, ATooOldLinkStillConnectingIsReportedAsTimedOut)
{
  chan.base_.is_bad_for_new_circs = 1;
  connection_t *conn = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  TO_OR_CONN(conn)->chan = &chan;
  run_last();
  ASSERT_EQ(rec.connect_failures.size(), 1u);
  EXPECT_EQ(rec.connect_failures[0].first, 5);
  EXPECT_EQ(rec.connect_failures[0].second, "Zub gave up on the connection");
  EXPECT_EQ(rec.acts, std::vector<Act>{Act::CloseFlush});
}

TEST_F(Housekeeping, StuckLinkLogsAtTheProtocolWarningSeverity)
{
  chan.base_.num_n_circuits = 1;
  connection_t *conn = add(CONN_TYPE_OR, OR_CONN_STATE_OPEN);
  TO_OR_CONN(conn)->chan = &chan;
  TO_OR_CONN(conn)->timestamp_lastempty = NOW - 10 * KEEPALIVE;
  conn->timestamp_last_write_allowed = NOW - 10 * KEEPALIVE;
  buf_add(conn->outbuf, "x", 1);
  LogCapture logs;
  run_last();
  bool found = false;
  for (const auto &m : logs.messages())
    if (m.msg.find("Expiring stuck OR connection") != std::string::npos) {
      found = true;
      EXPECT_EQ(m.severity, get_protocol_warning_severity_level());
    }
  EXPECT_TRUE(found);
}

TEST_F(Housekeeping, TheKeepaliveIsOneZeroCellOfTheLinkCellSize)
{
  *mainloop_timer_hooks() = restore_hooks_.saved();
  mainloop_timer_hooks()->decide_to_pad_channel = rec_pad;
  for (int wide : {0, 1}) {
    connection_t *conn = add(CONN_TYPE_OR, OR_CONN_STATE_OPEN);
    or_connection_t *or_conn = TO_OR_CONN(conn);
    chan.base_.num_n_circuits = 1;
    or_conn->chan = &chan;
    or_conn->wide_circ_ids = unsigned(wide);
    conn->timestamp_last_write_allowed = NOW - KEEPALIVE;
    buf_clear(conn->outbuf);
    conn->outbuf_flushlen = 0;
    run_last();
    const size_t want = wide ? 514 : 512;
    ASSERT_EQ(buf_datalen(conn->outbuf), want);
    EXPECT_EQ(conn->outbuf_flushlen, want);
    std::string bytes(want, 'x');
    buf_get_bytes(conn->outbuf, bytes.data(), want);
    EXPECT_EQ(bytes, std::string(want, '\0'));
  }
}

TEST_F(Housekeeping, TheTimerWalksEveryConnection)
{
  const time_t now = time(nullptr);
  std::vector<connection_t *> stalled;
  for (int i = 0; i < 3; ++i) {
    connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING);
    conn->purpose = 14;
    conn->timestamp_last_read_allowed = now - 10 * STALL;
    stalled.push_back(conn);
  }
  second_elapsed_callback_for_test();
  for (connection_t *conn : stalled)
    EXPECT_TRUE(conn->marked_for_close);
}

TEST_F(Housekeeping, TheTimerExpiresClientStreams)
{
  static int passes = 0;
  passes = 0;
  mainloop_timer_hooks()->connection_ap_expire_beginning = [] { ++passes; };
  second_elapsed_callback_for_test();
  EXPECT_EQ(passes, 1);
}

// Directory-information hooks.

struct DirInfoRecord {
  int guards_changed = 0;
  int enough = 0;
  int fetches_from_authorities = 0;
  int predicted = 0;
  int too_idle = 0;
  int unusable = 0, descriptor_downloads = 0, extrainfo_downloads = 0, reachability = 0;
};
DirInfoRecord dirrec;

std::vector<std::string> control_events;
void record_control_event(const char *text) { control_events.push_back(text); }

struct DirInfo : RegistryTest {
  HookRestore<main_hooks_t> restore_hooks_{main_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    dirrec = DirInfoRecord();
    main_hooks_t *n = main_hooks();
    n->guards_update = [] { return dirrec.guards_changed; };
    n->mark_circuits_unusable = [] { ++dirrec.unusable; };
    n->have_minimum_dir_info = [] { return dirrec.enough; };
    n->dir_info_status = [] { return "We need more descriptors: we have 3/7."; };
    n->too_idle_to_fetch = [](const or_options_t *, time_t) { return dirrec.too_idle; };
    n->update_descriptor_downloads = [](time_t) { ++dirrec.descriptor_downloads; };
    n->fetches_from_authorities = [](const or_options_t *) {
      return dirrec.fetches_from_authorities;
    };
    n->update_extrainfo_downloads = [](time_t) { ++dirrec.extrainfo_downloads; };
    n->any_predicted_circuits = [](time_t) { return dirrec.predicted; };
    n->reachability_checks = [](int test_or, int test_dir) {
      EXPECT_EQ(test_or, 1);
      EXPECT_EQ(test_dir, 1);
      ++dirrec.reachability;
    };
    control_events.clear();
    watch_control_events(record_control_event);
  }
  void TearDown() override
  {
    unwatch_control_events();
    or_options_t *options = get_options_mutable();
    options->ORPort_set = 0;
    options->DisableNetwork = 0;
    options->DownloadExtraInfo = 0;
    note_that_we_maybe_cant_complete_circuits();
    for (int fd : peers)
      close(fd);
    connection_free_all();
    mainloop_free_all();
    RegistryTest::TearDown();
  }
  std::vector<int> peers;
};

TEST_F(DirInfo, NotEnoughToBuildACircuitIsNoticedUnlessQuiet)
{
  struct {
    int from_cache, suppress, too_idle;
    int severity;
  } cases[] = {
      {0, 0, 0, LOG_NOTICE},
      {1, 0, 0, LOG_INFO},
      {0, 1, 0, LOG_INFO},
      {0, 0, 1, LOG_INFO},
  };
  get_options_mutable()->ORPort_set = 1;
  note_that_we_completed_a_circuit();
  for (const auto &c : cases) {
    dirrec = DirInfoRecord();
    dirrec.too_idle = c.too_idle;
    LogCapture logs;
    directory_info_has_arrived(NOW, c.from_cache, c.suppress);
    int severity = -1;
    for (const auto &m : logs.messages())
      if (m.msg.find("I learned some more directory information, but not enough to build a "
                     "circuit: We need more descriptors: we have 3/7.") != std::string::npos)
        severity = m.severity;
    EXPECT_EQ(severity, c.severity) << c.from_cache << c.suppress << c.too_idle;
    EXPECT_EQ(dirrec.descriptor_downloads, 1);
    EXPECT_EQ(dirrec.reachability, 0);
  }
}

TEST_F(DirInfo, ReachabilityIsCheckedOnlyFromFreshInformation)
{
  struct {
    const char *what;
    bool relay;
    int from_cache;
    bool disable_network;
    bool completed;
    int predicted;
    int reachability;
  } cases[] = {
      {"fresh, circuit completed", true, 0, false, true, 1, 1},
      {"fresh, nothing predicted", true, 0, false, false, 0, 1},
      {"fresh, predicted but no circuit yet", true, 0, false, false, 1, 0},
      {"from the cache", true, 1, false, true, 0, 0},
      {"network disabled", true, 0, true, true, 0, 0},
      {"client", false, 0, false, true, 0, 0},
  };
  or_options_t *options = get_options_mutable();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dirrec = DirInfoRecord();
    dirrec.enough = 1;
    dirrec.predicted = c.predicted;
    options->ORPort_set = c.relay;
    options->DisableNetwork = c.disable_network;
    if (c.completed)
      note_that_we_completed_a_circuit();
    else
      note_that_we_maybe_cant_complete_circuits();
    directory_info_has_arrived(NOW, c.from_cache, 0);
    EXPECT_EQ(dirrec.reachability, c.reachability);
    EXPECT_EQ(dirrec.descriptor_downloads, 0);
  }
}

TEST_F(DirInfo, EnoughInformationFetchesWhatTheRoleAsks)
{
  or_options_t *options = get_options_mutable();
  for (int from_authorities : {0, 1})
    for (int extra : {0, 1}) {
      dirrec = DirInfoRecord();
      dirrec.enough = 1;
      dirrec.fetches_from_authorities = from_authorities;
      dirrec.guards_changed = extra;
      options->DownloadExtraInfo = extra;
      directory_info_has_arrived(NOW, 0, 0);
      EXPECT_EQ(dirrec.descriptor_downloads, from_authorities);
      EXPECT_EQ(dirrec.extrainfo_downloads, extra);
      EXPECT_EQ(dirrec.unusable, extra);
    }
}

TEST_F(DirInfo, AllDirectoriesUnreachableFailsOnlyStreamsWaitingForACircuit)
{
  struct {
    int state;
    const char *address;
    uint16_t port;
  } streams[] = {
      {AP_CONN_STATE_CIRCUIT_WAIT, "example.com", 443},
      {AP_CONN_STATE_CONNECT_WAIT, "example.net", 80},
      {AP_CONN_STATE_CIRCUIT_WAIT, "example.org", 22},
      {AP_CONN_STATE_SOCKS_WAIT, "", 0},
      {AP_CONN_STATE_OPEN, "example.edu", 8080},
  };
  std::vector<connection_t *> conns;
  std::vector<uint64_t> ids;
  for (const auto &s : streams) {
    int peer = -1;
    connection_t *conn = add_socket_conn(CONN_TYPE_AP, s.state, &peer);
    peers.push_back(peer);
    socks_request_t *req = TO_ENTRY_CONN(conn)->socks_request;
    snprintf(req->address, sizeof(req->address), "%s", s.address);
    req->port = s.port;
    conns.push_back(conn);
    ids.push_back(conn->global_identifier);
  }
  note_uptime_seconds(500);
  or_options_t *options = get_options_mutable();
  const auto saved_safe_logging = options->SafeLogging_;
  options->SafeLogging_ = SAFELOG_SCRUB_NONE;
  LogCapture logs;
  directory_all_unreachable(NOW);
  EXPECT_EQ(get_uptime(), 0);
  // Nothing happens until the event runs; then the failed streams are
  // closed and freed in the same pass.
  for (connection_t *conn : conns)
    EXPECT_FALSE(conn->marked_for_close);
  run_once();
  for (size_t i = 0; i < conns.size(); ++i) {
    const bool waiting = streams[i].state == AP_CONN_STATE_CIRCUIT_WAIT;
    EXPECT_EQ(smartlist_contains(get_connection_array(), conns[i]), !waiting) << i;
  }
  EXPECT_TRUE(logs.contains(
      "Is your network connection down? Failing connection to 'example.com:443'."));
  EXPECT_TRUE(logs.contains(
      "Is your network connection down? Failing connection to 'example.org:22'."));
  EXPECT_EQ(logs.count("Is your network connection down?"), 2);
  options->SafeLogging_ = saved_safe_logging;
  // Each failed stream's controller hears of its close as it is freed (no
  // bytes moved, so no bandwidth event).
  std::vector<std::string> expected = {"650 STATUS_GENERAL ERR DIR_ALL_UNREACHABLE\r\n"};
  for (size_t i : {0, 2}) {
    const std::string target = i == 0 ? "example.com:443" : "example.org:22";
    expected.push_back("650 STREAM " + std::to_string(ids[i]) + " CLOSED 0 " + target +
                       " REASON=NET_UNREACHABLE\r\n");
  }
  EXPECT_EQ(control_events, expected);
}

}  // namespace
