// The texts the emitters queue, byte for byte: circuits, streams, links,
// address maps, consensus entries, onion-service descriptors, the status
// envelope, the bootstrap tracker and log messages as events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/circuitlist.h"
#include "core/or/command.h"
#include "core/or/relay.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/or_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/socks_request.h"
#include "feature/control/control_events.h"
#include "feature/control/control_events_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/rend/rendcommon.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include <bsd/string.h>
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "support/control_event_watch.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Base for the tests below. The watch collects the text of each queued event, and a test empties
// it between steps, through only() or with watch_.clear(), so that an expectation sees just the
// texts of its own step.
struct EventTexts : testing::Test {
  ScopedOptions options_;
  ControlEventWatch watch_;

  void SetUp() override { options_.use(""); }
  const std::vector<std::string> &texts() const { return watch_.texts(); }
  // Takes the one text queued since the last clear, passes it through without_times and empties
  // the watch. A wrong count is a non-fatal failure: with no text the result is an empty string,
  // with several it is the last one, and the test goes on. As it clears, a second call for the
  // same event fails on an empty list.
  std::string only()
  {
    EXPECT_EQ(texts().size(), 1u) << testing::PrintToString(texts());
    const std::string t = texts().empty() ? "" : without_times(texts().back());
    watch_.clear();
    return t;
  }
};

entry_connection_t *stream_to(const char *address, uint16_t port)
{
  entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
  strlcpy(conn->socks_request->address, address, sizeof(conn->socks_request->address));
  conn->socks_request->port = port;
  conn->edge_.base_.address = zub_strdup("127.0.0.1");
  conn->edge_.base_.port = 5555;
  return conn;
}

TEST_F(EventTexts, CircuitReasons)
{
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  const std::string id = std::to_string(circ->global_identifier);
  // The tail is what follows the purpose. LAUNCHED shows no reason although one is passed. The
  // remote flag turns the local reason into DESTROYED and moves the rest of the value to
  // REMOTE_REASON. The value 77 has no name and is printed as a number.
  const struct {
    circuit_status_event_t tp;
    int reason;
    std::string tail;
  } cases[] = {
      {CIRC_EVENT_LAUNCHED, END_CIRC_REASON_TIMEOUT, ""},
      {CIRC_EVENT_FAILED, END_CIRC_REASON_TIMEOUT, " REASON=TIMEOUT"},
      {CIRC_EVENT_CLOSED, END_CIRC_REASON_FLAG_REMOTE | END_CIRC_REASON_FINISHED,
       " REASON=DESTROYED REMOTE_REASON=FINISHED"},
      {CIRC_EVENT_CLOSED, 77, " REASON=UNKNOWN_77"},
  };
  // Indexed by c.tp, so the order has to match the values of circuit_status_event_t.
  const char *words[] = {"LAUNCHED", "BUILT", "EXTENDED", "FAILED", "CLOSED"};
  for (const auto &c : cases) {
    control_event_circuit_status(circ, c.tp, c.reason);
    EXPECT_EQ(only(), "650 CIRC " + id + " " + words[c.tp] + " PURPOSE=GENERAL" + c.tail + "\r\n");
  }
  {
    LogCapture logs;
    // A status outside the enum returns -1 and queues nothing.
    EXPECT_EQ(control_event_circuit_status(circ, circuit_status_event_t(9), 0), -1);
    EXPECT_TRUE(texts().empty());
  }
  // 1000 seconds are 16 * 60 + 40, and the 5 microseconds are padded to six digits, which gives
  // 00:16:40.000005 on the first day of the epoch.
  struct timeval old = {1000, 5};
  control_event_circuit_cannibalized(circ, CIRCUIT_PURPOSE_C_GENERAL, &old);
  ASSERT_EQ(texts().size(), 1u);
  // TIME_CREATED changes from run to run, so the text is checked by its start and its end instead
  // of as a whole.
  const std::string minor = texts()[0];
  EXPECT_TRUE(minor.starts_with("650 CIRC_MINOR " + id + " CANNIBALIZED PURPOSE=GENERAL "
                                "TIME_CREATED="))
      << minor;
  EXPECT_TRUE(minor.ends_with(" OLD_PURPOSE=GENERAL OLD_TIME_CREATED=1970-01-01T00:16:40.000005\r\n"))
      << minor;
  watch_.clear();
  circuit_free_(&circ->base_);
}

TEST_F(EventTexts, StreamStatusesReasonsAndSources)
{
  entry_connection_t *conn = stream_to("www.example.com", 443);
  const std::string head = "650 STREAM " + std::to_string(ENTRY_TO_CONN(conn)->global_identifier);
  // The cases share one stream with no circuit attached, so the circuit field stays 0. SOURCE_ADDR
  // and PURPOSE appear with the two NEW statuses. The meaning of the reason depends on the status:
  // REMAP reads it as the source of the mapping, and falls back to REASON=UNKNOWN_3 for a value it
  // has no name for.
  const struct {
    stream_status_event_t tp;
    int reason;
    std::string text;  // after the head; empty: nothing sent
  } cases[] = {
      {STREAM_EVENT_NEW, 0,
       " NEW 0 www.example.com:443 SOURCE_ADDR=127.0.0.1:5555 PURPOSE=USER\r\n"},
      {STREAM_EVENT_NEW_RESOLVE, 0,
       " NEWRESOLVE 0 www.example.com:443 SOURCE_ADDR=127.0.0.1:5555 PURPOSE=DNS_REQUEST\r\n"},
      {STREAM_EVENT_SENT_CONNECT, 0, " SENTCONNECT 0 www.example.com:443\r\n"},
      {STREAM_EVENT_FAILED, END_STREAM_REASON_FLAG_REMOTE | END_STREAM_REASON_CONNECTREFUSED,
       " FAILED 0 www.example.com:443 REASON=END REMOTE_REASON=CONNECTREFUSED\r\n"},
      {STREAM_EVENT_CLOSED, 77, " CLOSED 0 www.example.com:443 REASON=UNKNOWN_77\r\n"},
      {STREAM_EVENT_FAILED_RETRIABLE, END_STREAM_REASON_TIMEOUT,
       " DETACHED 0 www.example.com:443 REASON=TIMEOUT\r\n"},
      {STREAM_EVENT_REMAP, REMAP_STREAM_SOURCE_CACHE, " REMAP 0 www.example.com:443 SOURCE=CACHE\r\n"},
      {STREAM_EVENT_REMAP, REMAP_STREAM_SOURCE_EXIT, " REMAP 0 www.example.com:443 SOURCE=EXIT\r\n"},
      {STREAM_EVENT_REMAP, 3, " REMAP 0 www.example.com:443 REASON=UNKNOWN_3\r\n"},
      // The close already told is not told again.
      {STREAM_EVENT_CLOSED, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    control_event_stream_status(conn, c.tp, c.reason);
    // An empty text stands for silence, so the list itself is checked here: only() would count the
    // missing text as a failure.
    if (c.text.empty()) {
      EXPECT_TRUE(texts().empty());
    } else {
      EXPECT_EQ(only(), head + c.text);
    }
  }
  // A controller's own lookup over a unix socket has no client address.
  zub_free(conn->edge_.base_.address);
  conn->edge_.base_.address = zub_strdup("(Zub_internal)");
  control_event_stream_status(conn, STREAM_EVENT_NEW_RESOLVE, 0);
  // Compared with the NEWRESOLVE case above, SOURCE_ADDR is gone altogether, not printed empty,
  // and PURPOSE stays.
  EXPECT_EQ(only(), head + " NEWRESOLVE 0 www.example.com:443 PURPOSE=DNS_REQUEST\r\n");
  connection_free_minimal(ENTRY_TO_CONN(conn));
}

TEST_F(EventTexts, LinkEventsCountCircuitsOnlyWhenTheyEnd)
{
  // Fixed answers for the name and the circuit count let the test use a bare connection with no
  // channel or circuits behind it.
  control_events_hooks()->orconn_target_get_name = [](char *name, size_t len, or_connection_t *) {
    snprintf(name, len, "$AAAA~relay");
  };
  // The hook would answer 2 for a launched link as well, so the missing NCIRCS in the LAUNCHED
  // text below comes from the status and not from a count of zero.
  control_events_hooks()->orconn_count_circuits = [](or_connection_t *) { return 2; };
  or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
  const std::string id = std::to_string(conn->base_.global_identifier);
  control_event_or_conn_status(conn, OR_CONN_EVENT_LAUNCHED, 0);
  EXPECT_EQ(only(), "650 ORCONN $AAAA~relay LAUNCHED ID=" + id + "\r\n");
  control_event_or_conn_status(conn, OR_CONN_EVENT_CLOSED, END_OR_CONN_REASON_DONE);
  EXPECT_EQ(only(), "650 ORCONN $AAAA~relay CLOSED REASON=DONE NCIRCS=2 ID=" + id + "\r\n");
  connection_free_minimal(&conn->base_);
}

TEST_F(EventTexts, AddressMapsNetworkStatusAndLiveness)
{
  // An expiry of 0 prints NEVER and leaves out EXPIRES, the null error adds no field, and the last
  // argument becomes CACHED.
  control_event_address_mapped("a.test", "10.0.0.1", 0, nullptr, 0);
  EXPECT_EQ(only(), "650 ADDRMAP a.test 10.0.0.1 NEVER CACHED=\"NO\"\r\n");
  // The event gives the expiry twice, first in local time and then as EXPIRES in UTC. The local
  // half is computed so that the test passes in any time zone; the UTC half can be written out, as
  // 1700000000 is 2023-11-14 22:13:20.
  const time_t when = 1700000000;
  char local[ISO_TIME_LEN + 1];
  format_local_iso_time(local, when);
  control_event_address_mapped("b.test", "<error>", when, "error=yes", 1);
  EXPECT_EQ(only(), std::string("650 ADDRMAP b.test <error> \"") + local +
                        "\" error=yes EXPIRES=\"2023-11-14 22:13:20\" CACHED=\"YES\"\r\n");

  // Two entries: one data block, then its own end.
  control_events_hooks()->networkstatus_getinfo_helper_single = [](const routerstatus_t *rs) {
    return zub_strdup(rs->nickname);
  };
  routerstatus_t a = {}, b = {};
  // Each bare newline has to come out as CRLF, and the line ".r b" as "..r b": a dot at the start
  // of a line is doubled so that it cannot be read as the end of the data block.
  strlcpy(a.nickname, "r a\n", sizeof(a.nickname));
  strlcpy(b.nickname, ".r b\n", sizeof(b.nickname));
  smartlist_t *both = smartlist_new();
  smartlist_add(both, &a);
  smartlist_add(both, &b);
  control_event_networkstatus_changed(both);
  // The data block and the closing 650 OK are queued as two texts, so only() does not fit here.
  EXPECT_EQ(texts(), (std::vector<std::string>{"650+NS\r\nr a\r\n..r b\r\n.\r\n", "650 OK\r\n"}));
  watch_.clear();
  // Frees the list alone; the two entries live on the stack.
  smartlist_free(both);

  // Only changes are told: two downs at start, then the first up.
  control_event_network_liveness_update(0);
  // -1 counts as down just like 0, so it is no change. The last state is kept between calls, which
  // makes the order of these steps matter.
  control_event_network_liveness_update(-1);
  EXPECT_TRUE(texts().empty());
  control_event_network_liveness_update(1);
  control_event_network_liveness_update(1);
  EXPECT_EQ(only(), "650 NETWORK_LIVENESS UP\r\n");
  control_event_network_liveness_update(0);
  EXPECT_EQ(only(), "650 NETWORK_LIVENESS DOWN\r\n");
}

TEST_F(EventTexts, OnionServiceDescriptorForms)
{
  // Every identity gets the same long name, so the expected texts do not depend on a node list.
  control_events_hooks()->node_long_name_by_id = [](const char *, char *out) {
    strlcpy(out, "$4949~dir", MAX_VERBOSE_NICKNAME_LEN + 1);
    return 1;
  };
  const char *dir = "IIIIIIIIIIIIIIIIIIII";
  control_event_hs_descriptor_requested("svc", REND_BASIC_AUTH, dir, "DESCID", "IDX");
  EXPECT_EQ(only(), "650 HS_DESC REQUESTED svc BASIC_AUTH $4949~dir DESCID HSDIR_INDEX=IDX\r\n");
  // An empty address is printed as UNKNOWN, while a null index drops its field.
  control_event_hs_descriptor_requested("", REND_NO_AUTH, dir, "DESCID", nullptr);
  EXPECT_EQ(only(), "650 HS_DESC REQUESTED UNKNOWN NO_AUTH $4949~dir DESCID\r\n");
  control_event_hs_descriptor_created("svc", "DESCID", 1);
  EXPECT_EQ(only(), "650 HS_DESC CREATED svc UNKNOWN UNKNOWN DESCID REPLICA=1\r\n");
  // A replica of -1 drops REPLICA, where 1 was printed above.
  control_event_hs_descriptor_created("svc", "DESCID", -1);
  EXPECT_EQ(only(), "650 HS_DESC CREATED svc UNKNOWN UNKNOWN DESCID\r\n");
  control_event_hs_descriptor_upload("svc", dir, "DESCID", nullptr);
  EXPECT_EQ(only(), "650 HS_DESC UPLOAD svc UNKNOWN $4949~dir DESCID\r\n");
  control_event_hs_descriptor_uploaded(dir, "svc");
  EXPECT_EQ(only(), "650 HS_DESC UPLOADED svc UNKNOWN $4949~dir\r\n");
  // A null address is accepted here and printed as UNKNOWN, unlike in the calls at the end of this
  // test.
  control_event_hs_descriptor_upload_failed(dir, nullptr, "UPLOAD_REJECTED");
  EXPECT_EQ(only(), "650 HS_DESC FAILED UNKNOWN UNKNOWN $4949~dir REASON=UPLOAD_REJECTED\r\n");
  control_event_hsv3_descriptor_received("svc", "DESCID", dir);
  EXPECT_EQ(only(), "650 HS_DESC RECEIVED svc NO_AUTH $4949~dir DESCID\r\n");
  control_event_hsv3_descriptor_failed("svc", "DESCID", dir, "NOT_FOUND");
  EXPECT_EQ(only(), "650 HS_DESC FAILED svc NO_AUTH $4949~dir DESCID REASON=NOT_FOUND\r\n");
  // Null content still gives a well-formed, empty data block. The block and its 650 OK are one
  // text here, unlike in the NS event.
  control_event_hs_descriptor_content("svc", "DESCID", dir, nullptr);
  EXPECT_EQ(only(), "650+HS_DESC_CONTENT svc DESCID $4949~dir\r\n\r\n.\r\n650 OK\r\n");

  // A previous-generation fetch names the ID the directory was asked for,
  // of whichever replica; with no directory to ask, none.
  rend_data_t *query = rend_data_client_create("aaaaaaaaaaaaaaaa", nullptr, nullptr, REND_NO_AUTH);
  ASSERT_NE(query, nullptr);
  // dir points to a string literal, which must never be freed, so the query gets a heap copy.
  smartlist_add(query->hsdirs_fp, zub_memdup(dir, DIGEST_LEN));
  // Index 1 is the ID of the second replica, so the check would fail if the event always named the
  // first. The extra byte holds the terminating NUL of the base32 text.
  char second[REND_DESC_ID_V2_LEN_BASE32 + 1];
  base32_encode(second, sizeof(second), TO_REND_DATA_V2(query)->descriptor_id[1], DIGEST_LEN);
  control_event_hsv2_descriptor_received("aaaaaaaaaaaaaaaa", query, dir, second);
  EXPECT_EQ(only(), "650 HS_DESC RECEIVED aaaaaaaaaaaaaaaa NO_AUTH $4949~dir " +
                        std::string(second) + "\r\n");
  control_event_hsv2_descriptor_failed(query, dir, second, "NOT_FOUND");
  EXPECT_EQ(only(), "650 HS_DESC FAILED aaaaaaaaaaaaaaaa NO_AUTH $4949~dir " +
                        std::string(second) + " REASON=NOT_FOUND\r\n");
  // The missing directory is printed as UNKNOWN, but the missing ID leaves no word in its place.
  control_event_hsv2_descriptor_failed(query, nullptr, nullptr, "QUERY_NO_HSDIR");
  EXPECT_EQ(only(), "650 HS_DESC FAILED aaaaaaaaaaaaaaaa NO_AUTH UNKNOWN REASON=QUERY_NO_HSDIR\r\n");
  rend_data_free(query);

  // Events missing what they must name are bugs and send nothing.
  LogCapture logs;
  // One required argument is null in each call: in turn the directory, the address, the descriptor
  // ID, the failure reason and again the address.
  control_event_hs_descriptor_requested("svc", REND_NO_AUTH, nullptr, "DESCID", nullptr);
  control_event_hs_descriptor_created(nullptr, "DESCID", 0);
  control_event_hs_descriptor_upload("svc", dir, nullptr, nullptr);
  control_event_hsv3_descriptor_failed("svc", "DESCID", dir, nullptr);
  control_event_hs_descriptor_content(nullptr, "DESCID", dir, "x");
  EXPECT_TRUE(texts().empty()) << testing::PrintToString(texts());
}

TEST_F(EventTexts, GuardsTimeoutsTransportsAndTestingOnlyEvents)
{
  // Twenty bytes of 0x41, printed as forty hex digits; the extra byte holds the NUL of the
  // literal.
  const char id[DIGEST_LEN + 1] = "AAAAAAAAAAAAAAAAAAAA";
  control_event_guard("g1", id, "DROPPED");
  EXPECT_EQ(only(), "650 GUARD ENTRY $4141414141414141414141414141414141414141~g1 DROPPED\r\n");
  control_event_buildtimeout_set(BUILDTIMEOUT_SET_EVENT_SUSPENDED, "TOTAL_TIMES=3");
  EXPECT_EQ(only(), "650 BUILDTIMEOUT_SET SUSPENDED TOTAL_TIMES=3\r\n");
  // An unknown type is still sent, with UNKNOWN as its word, whereas control_event_circuit_status
  // refuses one.
  control_event_buildtimeout_set(buildtimeout_set_event_t(9), "X=1");
  EXPECT_EQ(only(), "650 BUILDTIMEOUT_SET UNKNOWN X=1\r\n");
  zub_addr_t addr;
  // The brackets are part of the parsed form only: the event prints a bare ::1 and the port as a
  // separate word.
  zub_addr_parse(&addr, "[::1]");
  control_event_transport_launched("client", "obfs9", &addr, 4444);
  EXPECT_EQ(only(), "650 TRANSPORT_LAUNCHED client obfs9 ::1 4444\r\n");

  // Bandwidth of links and cell statistics wait for their testing options.
  connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
  // Set before the option is on: the silent call must leave the counters alone, since the next one
  // is expected to report the same 10 and 20.
  conn->n_read_conn_bw = 10;
  conn->n_written_conn_bw = 20;
  control_event_conn_bandwidth(conn);
  control_event_circuit_cell_stats();
  EXPECT_TRUE(texts().empty());
  get_options_mutable()->TestingEnableConnBwEvent = 1;
  control_event_conn_bandwidth(conn);
  EXPECT_EQ(only(), "650 CONN_BW ID=" + std::to_string(conn->global_identifier) +
                        " TYPE=OR READ=10 WRITTEN=20\r\n");
  control_event_conn_bandwidth(conn);  // counters went back to zero
  EXPECT_TRUE(texts().empty());
  connection_free_minimal(conn);
}

TEST_F(EventTexts, CellStatisticsOfRelayedAndOriginCircuits)
{
  HookRestore<control_events_hooks_t> restore(control_events_hooks());
  // Both hooks get the real functions, so the event finds the circuits created below and prints
  // real command names.
  control_events_hooks()->circuit_get_global_list = circuit_get_global_list;
  control_events_hooks()->cell_command_to_string = cell_command_to_string;
  get_options_mutable()->TestingEnableCellStatsEvent = 1;
  // Zeroed blocks with an ID are all the event needs of a channel. They were never set up as real
  // ones, which is why the end of the test detaches them first.
  auto *in = zub_new_zero<channel_t>(), *out = zub_new_zero<channel_t>();
  in->global_identifier = 11;
  out->global_identifier = 12;
  or_circuit_t *relayed = or_circuit_new(0, nullptr);
  // The p_ fields are the inbound side and the n_ fields the outbound one: 7 and 11 appear as
  // InboundQueue and InboundConn, 9 and 12 as OutboundQueue and OutboundConn.
  relayed->p_chan = in;
  relayed->p_circ_id = 7;
  relayed->base_.n_chan = out;
  relayed->base_.n_circ_id = 9;
  origin_circuit_t *origin = origin_circuit_new();
  origin_circuit_t *quiet = origin_circuit_new();  // no samples: no event
  origin->base_.purpose = quiet->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  // Appends one sample to the circuit's list, which is created on first use. The statistics event
  // consumes the list, so nothing here frees it.
  auto sample = [](circuit_t *c, uint8_t command, bool removed, bool exitward, unsigned wait) {
    if (!c->testing_cell_stats)
      c->testing_cell_stats = smartlist_new();
    auto *e = zub_new_zero<testing_cell_stats_entry_t>();
    e->command = command;
    e->removed = removed;
    e->exitward = exitward;
    e->waiting_time = wait;  // tens of milliseconds
    smartlist_add(c->testing_cell_stats, e);
  };
  // Inbound, two relay cells are added and one is removed after 5 units, giving relay:2, relay:1
  // and a time of 50. Outbound, the two relay cells removed waited 3 and 4 units, and the event
  // reports their sum, 70, not an average. The destroy cell did not wait but is still listed, as
  // destroy:0.
  sample(&relayed->base_, CELL_RELAY, false, false, 0);
  sample(&relayed->base_, CELL_RELAY, false, false, 0);
  sample(&relayed->base_, CELL_RELAY, true, false, 5);
  sample(&relayed->base_, CELL_CREATE_FAST, false, true, 0);
  sample(&relayed->base_, CELL_RELAY, true, true, 3);
  sample(&relayed->base_, CELL_RELAY, true, true, 4);
  sample(&relayed->base_, CELL_DESTROY, true, true, 0);
  sample(&origin->base_, CELL_RELAY_EARLY, true, true, 2);

  control_event_circuit_cell_stats();
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "650 CELL_STATS InboundQueue=7 InboundConn=11 InboundAdded=relay:2 "
                         "InboundRemoved=relay:1 InboundTime=relay:50 OutboundQueue=9 "
                         "OutboundConn=12 OutboundAdded=create_fast:1 "
                         "OutboundRemoved=relay:2,destroy:1 OutboundTime=relay:70,destroy:0\r\n",
                         // An origin circuit without a next hop names itself only.
                         "650 CELL_STATS ID=" + std::to_string(origin->global_identifier) +
                             "\r\n"}));
  watch_.clear();
  // The samples were used up.
  EXPECT_EQ(relayed->base_.testing_cell_stats, nullptr);
  // The silence covers the origin circuit too: its sample is used up although the text showed no
  // counts for it.
  control_event_circuit_cell_stats();
  EXPECT_TRUE(texts().empty());

  // Cleared before the circuits are freed, so that their teardown does not follow pointers into
  // the bare channel blocks, which are released last with zub_free.
  relayed->p_chan = nullptr;
  relayed->base_.n_chan = nullptr;
  circuit_free_(&relayed->base_);
  circuit_free_(&origin->base_);
  circuit_free_(&quiet->base_);
  zub_free(in);
  zub_free(out);
}

TEST_F(EventTexts, StatusEnvelope)
{
  control_event_server_status(LOG_WARN, "REACHABILITY_FAILED ORADDRESS=%s", "1.2.3.4:9001");
  EXPECT_EQ(only(), "650 STATUS_SERVER WARN REACHABILITY_FAILED ORADDRESS=1.2.3.4:9001\r\n");
  control_event_general_error("DIR_ALL_UNREACHABLE");
  EXPECT_EQ(only(), "650 STATUS_GENERAL ERR DIR_ALL_UNREACHABLE\r\n");
  LogCapture logs;
  // Info is not a status severity, so the call returns -1. The log names it by number, LOG_INFO
  // being 6 as in syslog.
  EXPECT_EQ(control_event_client_status(LOG_INFO, "X"), -1);
  EXPECT_TRUE(logs.contains("Unrecognized status severity 6"));
  EXPECT_TRUE(texts().empty());
}

TEST_F(EventTexts, BootstrapProgressAndProblems)
{
  // Captures from info up, since the finer steps and the early problems are logged at that level.
  // The tracker remembers its progress from call to call, so the steps of this test depend on
  // their order.
  LogCapture logs(LOG_INFO);
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  EXPECT_EQ(only(), "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=0 TAG=starting "
                    "SUMMARY=\"Starting\"\r\n");
  EXPECT_TRUE(logs.contains("Bootstrapped 0%: Starting"));
  control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);
  EXPECT_TRUE(only().find("PROGRESS=10 TAG=handshake_dir ") != std::string::npos);

  // Finer steps within a phase: info until five above the last notice.
  control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 0);
  watch_.clear();
  logs.clear();
  // The last notice was at 50. 52 and 54 are less than five above it and stay at info, 55 reaches
  // the limit and becomes a notice. 53 is behind the progress already made and leaves neither log
  // line nor event, hence three of each for four calls.
  for (int p : {52, 54, 55, 53})
    control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, p);
  ASSERT_EQ(logs.messages().size(), 3u);
  EXPECT_EQ(logs.messages()[0].severity, LOG_INFO);
  EXPECT_EQ(logs.messages()[1].severity, LOG_INFO);
  EXPECT_EQ(logs.messages()[2].severity, LOG_NOTICE);
  EXPECT_EQ(logs.messages()[2].msg, "Bootstrapped 55%: Loading relay descriptors\n");
  EXPECT_EQ(texts().size(), 3u);
  watch_.clear();

  control_event_bootstrap(BOOTSTRAP_STATUS_CONN_OR, 0);
  // The same status gave handshake_dir at 10 earlier. Now that CONN_OR has been reached it
  // resolves to handshake_or at 85.
  control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);
  EXPECT_TRUE(texts().back().find("PROGRESS=85 TAG=handshake_or ") != std::string::npos);
  watch_.clear();

  // The tenth problem warns without being asked to; hibernation never does.
  logs.clear();
  // The last argument, 0, does not ask for a warning. Messages 8 and 9 below are the ninth and
  // tenth problem, one on each side of the limit.
  for (int i = 1; i <= 10; ++i)
    control_event_bootstrap_problem("oops", "MISC", nullptr, 0);
  ASSERT_EQ(logs.messages().size(), 10u);
  EXPECT_EQ(logs.messages()[8].severity, LOG_INFO);
  EXPECT_EQ(logs.messages()[9].severity, LOG_WARN);
  // The problem is reported against the last progress reached, 85, and a null connection gives "?"
  // for both host fields.
  EXPECT_EQ(without_times(texts().back()),
            "650 STATUS_CLIENT WARN BOOTSTRAP PROGRESS=85 TAG=handshake_or SUMMARY=\"Finishing "
            "handshake with first hop\" WARNING=\"oops\" REASON=MISC COUNT=10 "
            "RECOMMENDATION=warn HOSTID=\"?\" HOSTADDR=\"?\"\r\n");
  // The stored message lacks the envelope: "650 STATUS_CLIENT " is 18 characters, and the closing
  // CRLF makes it 20 to take off the length.
  EXPECT_EQ(std::string(control_event_bootstrap_last_message()), texts().back().substr(18, texts().back().size() - 20));
  control_events_hooks()->we_are_hibernating = [] { return 1; };
  logs.clear();
  // This time a warning is asked for with the 1, yet the log line stays at info and the
  // recommendation is ignore. The event itself still says WARN.
  control_event_bootstrap_problem("asleep", "HIBERNATING", nullptr, 1);
  EXPECT_EQ(logs.messages().at(0).severity, LOG_INFO);
  EXPECT_TRUE(texts().back().starts_with("650 STATUS_CLIENT WARN "));
  EXPECT_TRUE(texts().back().find("RECOMMENDATION=ignore") != std::string::npos);
  watch_.clear();

  control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0);
  EXPECT_TRUE(only().find("PROGRESS=100 TAG=done ") != std::string::npos);
  // Once DONE has been told, neither a repeat of it nor a later problem queues a text.
  control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0);
  control_event_bootstrap_problem("late", "MISC", nullptr, 1);
  EXPECT_TRUE(texts().empty());
}

TEST_F(EventTexts, InternalPathSummaries)
{
  // Without a path to the outside, CONN_OR gets a summary that says "internally", while STARTING
  // reads the same in both cases.
  control_events_hooks()->router_have_consensus_path = [] { return 0; };
  const char *tag, *summary;
  EXPECT_EQ(bootstrap_status_to_string(BOOTSTRAP_STATUS_CONN_OR, &tag, &summary), 0);
  EXPECT_STREQ(summary, "Connecting to the Zub network internally");
  EXPECT_EQ(bootstrap_status_to_string(BOOTSTRAP_STATUS_STARTING, &tag, &summary), 0);
  EXPECT_STREQ(summary, "Starting");
  // For a value that is no status the call returns -1 but still sets the tag, so a caller that
  // ignores the result does not read an unset pointer.
  EXPECT_EQ(bootstrap_status_to_string(bootstrap_status_t(33), &tag, &summary), -1);
  EXPECT_STREQ(tag, "unknown");
}

TEST_F(EventTexts, LogMessagesAsEvents)
{
  set_main_thread();  // only the main thread's messages become events
  // An event of this kind takes one line, so the inner line end becomes a space and the last one
  // is dropped.
  control_event_logmsg(LOG_WARN, LD_GENERAL, "first line\nsecond line\n");
  EXPECT_TRUE(saw_event(texts(), "650 WARN first line second line\r\n")) << testing::PrintToString(texts());
  watch_.clear();
  // A message of the bug domain is told as a general status. The text becomes a quoted string, so
  // its own quotes are escaped.
  control_event_logmsg(LOG_WARN, LD_BUG, "broken \"thing\"\n");
  EXPECT_TRUE(saw_event(texts(), "650 STATUS_GENERAL WARN BUG REASON=\"broken \\\"thing\\\"\"\r\n"))
      << testing::PrintToString(texts());
  watch_.clear();
  // 15 is SIGTERM, which has no event and gives -1; 1 is SIGHUP, told as RELOAD.
  EXPECT_EQ(control_event_signal(15), -1);
  EXPECT_EQ(control_event_signal(1), 0);
  EXPECT_TRUE(saw_event(texts(), "650 SIGNAL RELOAD\r\n"));
}

}  // namespace
