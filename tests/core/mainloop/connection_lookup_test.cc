#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/rend/rendcommon.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/test_support.h"
#include "feature/control/control_events_internal.h"
#include "support/log_capture.h"
#include "support/strings.h"
#include "support/control_event_watch.h"

namespace {

struct Lookup : RegistryTest {
  std::vector<int> peers;
  void TearDown() override
  {
    RegistryTest::TearDown();
    for (int fd : peers)
      close(fd);
  }
  connection_t *add(int type, int state, int purpose = 0)
  {
    int peer;
    connection_t *conn = add_socket_conn(type, state, &peer);
    peers.push_back(peer);
    conn->purpose = unsigned(purpose);
    return conn;
  }
  connection_t *add_dir(int purpose, const char *resource, int state = DIR_CONN_STATE_CLIENT_READING)
  {
    connection_t *conn = add(CONN_TYPE_DIR, state, purpose);
    if (resource)
      TO_DIR_CONN(conn)->requested_resource = zub_strdup(resource);
    return conn;
  }
};

std::vector<connection_t *> conns_of(smartlist_t *sl)
{
  std::vector<connection_t *> out;
  for (connection_t *c : smartlist_range<connection_t>(sl))
    out.push_back(c);
  smartlist_free(sl);
  return out;
}

TEST_F(Lookup, FirstMatchesSkipMarkedConnections)
{
  connection_t *marked_or = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  connection_t *exit_conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT);
  zub_addr_parse(&exit_conn->addr, "192.0.2.9");
  exit_conn->port = 80;
  connection_mark_for_close_internal(marked_or);

  // A marked sole match gives none.
  EXPECT_EQ(connection_get_by_type(CONN_TYPE_OR), nullptr);
  EXPECT_EQ(connection_get_by_type_state(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING), nullptr);
  EXPECT_EQ(connection_get_by_global_id(marked_or->global_identifier), nullptr);
  EXPECT_EQ(conns_of(connection_list_by_type_state(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING)).size(),
            0u);
  EXPECT_EQ(conns_of(connection_list_by_type_purpose(CONN_TYPE_OR, 0)).size(), 0u);

  EXPECT_EQ(connection_get_by_type(CONN_TYPE_EXIT), exit_conn);
  EXPECT_EQ(connection_get_by_type_state(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN), exit_conn);
  EXPECT_EQ(connection_get_by_type_state(CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING), nullptr);
  EXPECT_EQ(connection_get_by_global_id(exit_conn->global_identifier), exit_conn);

  zub_addr_t addr, other_family;
  zub_addr_parse(&addr, "192.0.2.9");
  zub_addr_parse(&other_family, "::ffff:192.0.2.9");
  const struct {
    const zub_addr_t *addr;
    uint16_t port;
    int purpose;
    bool found;
  } rows[] = {{&addr, 80, EXIT_PURPOSE_CONNECT, true},
              {&addr, 81, EXIT_PURPOSE_CONNECT, false},
              {&addr, 80, EXIT_PURPOSE_RESOLVE, false},
              {&other_family, 80, EXIT_PURPOSE_CONNECT, false}};
  for (const auto &row : rows)
    EXPECT_EQ(connection_get_by_type_addr_port_purpose(CONN_TYPE_EXIT, row.addr, row.port,
                                                       row.purpose) == exit_conn,
              row.found);
  connection_mark_for_close(exit_conn);
  EXPECT_EQ(connection_get_by_type_addr_port_purpose(CONN_TYPE_EXIT, &addr, 80,
                                                     EXIT_PURPOSE_CONNECT),
            nullptr);
}

TEST_F(Lookup, ListsByStateAndPurposeKeepRegistryOrder)
{
  connection_t *a = add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN);
  connection_t *b = add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_NEEDAUTH);
  connection_t *c = add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN);
  connection_t *d = add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN);
  connection_mark_for_close(d);
  EXPECT_EQ(conns_of(connection_list_by_type_state(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN)),
            (std::vector<connection_t *>{a, c}));
  EXPECT_EQ(conns_of(connection_list_by_type_purpose(CONN_TYPE_CONTROL, 0)),
            (std::vector<connection_t *>{a, b, c}));
  EXPECT_EQ(conns_of(connection_list_by_type_purpose(CONN_TYPE_DIR, 0)).size(), 0u);
}

TEST_F(Lookup, DirectoryListsByResource)
{
  connection_t *none = add_dir(14, nullptr);
  connection_t *fp = add_dir(14, "fp/AA");
  connection_t *fp_sending = add_dir(14, "fp/AA", DIR_CONN_STATE_CLIENT_SENDING);
  connection_t *other_purpose = add_dir(15, "fp/AA");
  connection_t *marked = add_dir(14, "d/BB");
  connection_mark_for_close(marked);
  (void)other_purpose;
  const struct {
    int purpose;
    const char *resource;
    std::vector<connection_t *> expected;
  } rows[] = {
      {14, nullptr, {none}},  // absent matches only absent
      {14, "fp/AA", {fp, fp_sending}},
      {14, "fp/A", {}},
      {14, "d/BB", {}},  // the only match is marked
      {16, nullptr, {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.resource ? row.resource : "(none)");
    EXPECT_EQ(conns_of(connection_dir_list_by_purpose_and_resource(row.purpose, row.resource)),
              row.expected);
  }
  EXPECT_EQ(conns_of(connection_dir_list_by_purpose_resource_and_state(
                14, "fp/AA", DIR_CONN_STATE_CLIENT_SENDING)),
            (std::vector<connection_t *>{fp_sending}));
  EXPECT_EQ(conns_of(connection_dir_list_by_purpose_resource_and_state(
                14, nullptr, DIR_CONN_STATE_CLIENT_SENDING)),
            (std::vector<connection_t *>{}));
}

TEST_F(Lookup, RendQueryMatchesOnionAddressAndState)
{
  connection_t *plain = add(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT);
  connection_t *ap = add(CONN_TYPE_AP, AP_CONN_STATE_RENDDESC_WAIT);
  TO_EDGE_CONN(ap)->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
  strcpy(TO_REND_DATA_V2(TO_EDGE_CONN(ap)->rend_data)->onion_address, "abcdefghijklmnop");
  connection_t *dir = add_dir(18, nullptr);
  TO_DIR_CONN(dir)->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
  strcpy(TO_REND_DATA_V2(TO_DIR_CONN(dir)->rend_data)->onion_address, "qrstuvwxyzabcdef");
  (void)plain;
  const struct {
    int type, state;
    const char *query;
    connection_t *expected;
  } rows[] = {
      {CONN_TYPE_AP, 0, "abcdefghijklmnop", ap},
      {CONN_TYPE_AP, 0, "ABCDEFGHIJKLMNOP", ap},
      {CONN_TYPE_AP, AP_CONN_STATE_RENDDESC_WAIT, "abcdefghijklmnop", ap},
      {CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, "abcdefghijklmnop", nullptr},
      {CONN_TYPE_AP, 0, "qrstuvwxyzabcdef", nullptr},
      {CONN_TYPE_DIR, 0, "qrstuvwxyzabcdef", dir},
      {CONN_TYPE_EXIT, 0, "abcdefghijklmnop", nullptr},
  };
  for (const auto &row : rows)
    EXPECT_EQ(connection_get_by_type_state_rendquery(row.type, row.state, row.query),
              row.expected)
        << row.type << " " << row.query;
  connection_mark_for_close(ap);
  EXPECT_EQ(connection_get_by_type_state_rendquery(CONN_TYPE_AP, 0, "abcdefghijklmnop"),
            nullptr);
  EXPECT_DEATH((void)connection_get_by_type_state_rendquery(CONN_TYPE_OR, 0, "x"),
               assertion_part_re("type == CONN_TYPE_DIR"));
  EXPECT_DEATH((void)connection_get_by_type_state_rendquery(CONN_TYPE_AP, 0, nullptr),
               assertion_re("rendquery"));
}

TEST_F(Lookup, AnyOtherActiveOrConns)
{
  connection_t *me = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  EXPECT_FALSE(any_other_active_or_conns(TO_OR_CONN(me)));
  connection_t *other = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  zub_free(other->address);
  other->address = zub_strdup("203.0.113.5");
  LogCapture log(LOG_DEBUG);
  EXPECT_TRUE(any_other_active_or_conns(TO_OR_CONN(me)));
  EXPECT_TRUE(log.contains("any_other_active_or_conns: Found an OR connection: 203.0.113.5"));
  connection_mark_for_close_internal(other);
  EXPECT_FALSE(any_other_active_or_conns(TO_OR_CONN(me)));
}

// ---- Clock skew ---------------------------------------------------------------

std::vector<std::string> *events = nullptr;
void record_event(const char *text)
{
  events->push_back(text);
}

struct ClockSkew : Lookup {
  std::vector<std::string> seen;
  void SetUp() override
  {
    Lookup::SetUp();
    events = &seen;
    watch_control_events(record_event);
  }
  void TearDown() override
  {
    unwatch_control_events();
    events = nullptr;
    Lookup::TearDown();
  }
};

TEST_F(ClockSkew, TrustedReportWarnsAndTellsControllers)
{
  connection_t *conn = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, 14);
  zub_free(conn->address);
  conn->address = zub_strdup("198.51.100.7");
  conn->port = 9030;
  control_events_hooks()->we_are_hibernating = [] { return 0; };
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  seen.clear();
  LogCapture log(LOG_INFO);
  clock_skew_warning(conn, -3600, 1, LD_HTTP, "directory", "dirserv");
  control_event_bootstrap_reset();
  // The warning, then the bootstrap tracker's own report of the problem.
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0].severity, LOG_WARN);
  EXPECT_TRUE(log.messages()[0].domain & LD_HTTP);
  EXPECT_EQ(log.messages()[0].msg,
            "Received directory with skewed time (dirserv:198.51.100.7:9030): It seems that our "
            "clock is behind by 1 hours, 0 minutes, or that theirs is ahead. Zub requires an "
            "accurate clock to work: please check your time, timezone, and date settings.\n");
  EXPECT_TRUE(log.messages()[1].msg.starts_with("Problem bootstrapping. Stuck at 0%: Starting."));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "650 STATUS_GENERAL WARN CLOCK_SKEW SKEW=-3600 "
                      "SOURCE=dirserv:198.51.100.7:9030\r\n",
                      "650 STATUS_CLIENT WARN BOOTSTRAP PROGRESS=0 TAG=starting "
                      "SUMMARY=\"Starting\" WARNING=\"Clock skew -3600 in directory from dirserv\" "
                      "REASON=CLOCK_SKEW COUNT=1 RECOMMENDATION=warn HOSTID=\"?\" "
                      "HOSTADDR=\"198.51.100.7:9030\"\r\n"}));
}

TEST_F(ClockSkew, UntrustedReportsStayAtInfoWithoutEvents)
{
  LogCapture log(LOG_INFO);
  clock_skew_warning(nullptr, 7200, 0, LD_GENERAL, "consensus", "cached file");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].severity, LOG_INFO);
  EXPECT_TRUE(log.contains("Received consensus with skewed time (cached file): It seems that "
                           "our clock is ahead by 2 hours, 0 minutes, or that theirs is behind. Zub"));
  connection_t *conn = add(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  clock_skew_warning(conn, 60, 0, LD_OR, "NETINFO cell", "OR");
  EXPECT_TRUE(log.contains("or that theirs is behind, or they are sending us the wrong time. "
                           "Zub requires"));
  EXPECT_TRUE(seen.empty());
}

// ---- Buffer report --------------------------------------------------------------

TEST_F(Lookup, BufferReportCountsPerTypeWithConnections)
{
  connection_t *a = add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN);
  connection_t *b = add(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN);
  add(CONN_TYPE_OR_LISTENER, 0);
  buf_add(a->inbuf, "abcd", 4);
  buf_add(b->outbuf, "xy", 2);
  const size_t alloc = buf_allocation(a->inbuf) + buf_allocation(b->outbuf);
  LogCapture log(LOG_INFO);
  connection_dump_buffer_mem_stats(LOG_INFO);
  std::vector<std::string> lines;
  for (const auto &m : log.messages())
    lines.push_back(m.msg);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("In buffers for 3 connections: 6 used/" + std::to_string(alloc) +
                          " allocated"),
            std::string::npos);
  // Types in number order; none for types without connections.
  EXPECT_NE(lines[1].find("  For 1 OR listener connections: 0 used/0 allocated"),
            std::string::npos);
  EXPECT_NE(lines[2].find("  For 2 Control connections: 6 used/" + std::to_string(alloc) +
                          " allocated"),
            std::string::npos);
}

}  // namespace
