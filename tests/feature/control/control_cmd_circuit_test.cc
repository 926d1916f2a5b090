// The circuit and stream commands on a real controller connection: their
// refusals in order, and what the accepted ones change on circuits and
// streams that are built here by hand.
#include <arpa/inet.h>
#include <bsd/string.h>
#include <gtest/gtest.h>

#include <string>

#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/socks_request.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_fixture.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/control_event_watch.h"
#include "support/log_capture.h"

namespace {

struct CircuitCommands : ControlTest {
  control_connection_t *conn_ = nullptr;

  void SetUp() override
  {
    ControlTest::SetUp();
    conn_ = add_controller(CONTROL_CONN_STATE_OPEN);
  }
  void TearDown() override
  {
    circuit_free_all();
    ControlTest::TearDown();
  }
  std::string cmd(const std::string &line) { return feed(conn_, line); }

  // An origin circuit of `hops` hops in `state`.
  static origin_circuit_t *circuit(int hops, uint8_t state = CIRCUIT_STATE_OPEN)
  {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circ->base_.state = state;
    for (int i = 0; i < hops; ++i) {
      char id[20] = {char(i + 1)};
      zub_addr_t addr;
      zub_addr_from_ipv4n(&addr, htonl(0x7f000001u + unsigned(i)));
      extend_info_t *ei = extend_info_new("hop", id, nullptr, nullptr, nullptr, &addr, 9001);
      onion_append_hop(&circ->cpath, ei);
      extend_info_free(ei);
    }
    return circ;
  }
  static std::string id(const origin_circuit_t *circ)
  {
    return std::to_string(circ->global_identifier);
  }
  // A registered client stream to www.example.com:80 in `state`.
  entry_connection_t *stream(uint8_t state = AP_CONN_STATE_CONTROLLER_WAIT)
  {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers_.push_back(fds[1]);
    entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
    ENTRY_TO_CONN(s)->s = fds[0];
    zub_take_socket_ownership(fds[0]);
    strlcpy(s->socks_request->address, "www.example.com", sizeof(s->socks_request->address));
    s->socks_request->port = 80;
    s->socks_request->has_finished = 1;
    ENTRY_TO_CONN(s)->state = state;
    connection_add(ENTRY_TO_CONN(s));
    return s;
  }
  static std::string id(entry_connection_t *s)
  {
    return std::to_string(ENTRY_TO_CONN(s)->global_identifier);
  }
};

TEST_F(CircuitCommands, RefusalsComeBeforeAnythingChanges)
{
  origin_circuit_t *built = circuit(3);
  origin_circuit_t *building = circuit(3, CIRCUIT_STATE_BUILDING);
  origin_circuit_t *onehop = circuit(1);
  entry_connection_t *waiting = stream();
  entry_connection_t *open = stream(AP_CONN_STATE_OPEN);
  const std::string c = id(built), w = id(waiting);
  const struct {
    std::string line, reply;
  } cases[] = {
      {"EXTENDCIRCUIT", "512 Missing argument to EXTENDCIRCUIT\r\n"},
      {"EXTENDCIRCUIT 4294967296 a", "552 Unknown circuit \"4294967296\"\r\n"},
      {"EXTENDCIRCUIT -1 a", "552 Unknown circuit \"-1\"\r\n"},
      {"EXTENDCIRCUIT " + c, "512 syntax error: not enough arguments.\r\n"},
      {"EXTENDCIRCUIT 0 PURPOSE=bogus", "552 Unknown purpose \"PURPOSE=bogus\"\r\n"},
      {"EXTENDCIRCUIT 0 nosuchrelay purpose=general",
       "552 No such router \"nosuchrelay\"\r\n"},
      {"EXTENDCIRCUIT " + c + " $0000000000000000000000000000000000000001",
       "552 No such router \"$0000000000000000000000000000000000000001\"\r\n"},
      {"SETCIRCUITPURPOSE " + c, "512 Missing argument to SETCIRCUITPURPOSE\r\n"},
      {"SETCIRCUITPURPOSE 999999 purpose=general", "552 Unknown circuit \"999999\"\r\n"},
      {"SETCIRCUITPURPOSE " + c + " general", "552 No purpose given\r\n"},
      {"SETCIRCUITPURPOSE " + c + " purpose=testing", "552 Unknown purpose \"purpose=testing\"\r\n"},
      {"ATTACHSTREAM 99999999 0", "552 Unknown stream \"99999999\"\r\n"},
      {"ATTACHSTREAM " + w + " 999999", "552 Unknown circuit \"999999\"\r\n"},
      {"ATTACHSTREAM " + w + " " + c + " HOP=x", "552 Bad value hop=x\r\n"},
      {"ATTACHSTREAM " + w + " " + c + " HOP=2147483648", "552 Bad value hop=2147483648\r\n"},
      {"ATTACHSTREAM " + id(open) + " " + c, "555 Connection is not managed by controller.\r\n"},
      {"ATTACHSTREAM " + w + " " + id(building),
       "551 Can't attach stream to non-open origin circuit\r\n"},
      {"ATTACHSTREAM " + w + " " + id(onehop), "551 Can't attach stream to this one-hop circuit.\r\n"},
      {"ATTACHSTREAM " + w + " " + c + " hop=1",
       "551 Can't attach stream to this one-hop circuit.\r\n"},
      {"ATTACHSTREAM " + w + " " + c + " HOP=5", "551 Circuit doesn't have 5 hops.\r\n"},
      {"REDIRECTSTREAM " + w, "512 Missing argument to REDIRECTSTREAM\r\n"},
      {"REDIRECTSTREAM 1" + w + " a", "552 Unknown stream \"1" + w + "\"\r\n"},
      {"REDIRECTSTREAM " + w + " other.example 0", "512 Cannot parse port \"0\"\r\n"},
      {"REDIRECTSTREAM " + w + " other.example 65536", "512 Cannot parse port \"65536\"\r\n"},
      {"CLOSESTREAM " + w + " 256", "552 Unrecognized reason \"256\"\r\n"},
      {"CLOSESTREAM " + w + " end", "552 Unrecognized reason \"end\"\r\n"},
      {"CLOSESTREAM 1" + w + " 1", "552 Unknown stream \"1" + w + "\"\r\n"},
      {"CLOSECIRCUIT", "512 Missing argument to CLOSECIRCUIT\r\n"},
      {"CLOSECIRCUIT 999999 IfUnused", "552 Unknown circuit \"999999\"\r\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(cmd(k.line + "\r\n"), k.reply);
  }
  // Nothing was created, changed or closed.
  EXPECT_EQ(built->base_.purpose, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_FALSE(built->base_.marked_for_close);
  EXPECT_EQ(circuit_get_cpath_len(built), 3);
  EXPECT_STREQ(waiting->socks_request->address, "www.example.com");
  EXPECT_EQ(waiting->socks_request->port, 80);
  EXPECT_EQ(ENTRY_TO_CONN(waiting)->state, AP_CONN_STATE_CONTROLLER_WAIT);
  EXPECT_FALSE(ENTRY_TO_CONN(waiting)->marked_for_close);
  EXPECT_EQ(smartlist_len(circuit_get_global_origin_circuit_list()), 3);
}

TEST_F(CircuitCommands, PurposeRedirectAndClose)
{
  ControlEventWatch watch;
  origin_circuit_t *circ = circuit(3);
  EXPECT_EQ(cmd("SETCIRCUITPURPOSE " + id(circ) + " PURPOSE=Controller\r\n"), "250 OK\r\n");
  EXPECT_EQ(circ->base_.purpose, CIRCUIT_PURPOSE_CONTROLLER);
  ASSERT_EQ(watch.texts().size(), 1u);
  EXPECT_TRUE(watch.texts()[0].starts_with("650 CIRC_MINOR " + id(circ) + " PURPOSE_CHANGED "))
      << watch.texts()[0];
  EXPECT_NE(watch.texts()[0].find(" OLD_PURPOSE=GENERAL"), std::string::npos);

  entry_connection_t *s = stream();
  EXPECT_EQ(cmd("REDIRECTSTREAM " + id(s) + " other.example\r\n"), "250 OK\r\n");
  EXPECT_STREQ(s->socks_request->address, "other.example");
  EXPECT_EQ(s->socks_request->port, 80);
  const std::string longname(300, 'a');
  EXPECT_EQ(cmd("REDIRECTSTREAM " + id(s) + " " + longname + " 8080\r\n"), "250 OK\r\n");
  EXPECT_EQ(std::string(s->socks_request->address), longname.substr(0, MAX_SOCKS_ADDR_LEN - 1));
  EXPECT_EQ(s->socks_request->port, 8080);

  // IfUnused spares a circuit that carries a stream; unknown options are
  // skipped.
  circ->p_streams = ENTRY_TO_EDGE_CONN(s);
  EXPECT_EQ(cmd("CLOSECIRCUIT " + id(circ) + " ifunused\r\n"), "250 OK\r\n");
  EXPECT_FALSE(circ->base_.marked_for_close);
  EXPECT_EQ(cmd("CLOSECIRCUIT " + id(circ) + " Whatever\r\n"), "250 OK\r\n");
  EXPECT_TRUE(circ->base_.marked_for_close);
  EXPECT_EQ(circ->base_.marked_for_close_orig_reason, END_CIRC_REASON_REQUESTED);
  circ->p_streams = nullptr;
  // A circuit marked for close is no longer known.
  EXPECT_EQ(cmd("CLOSECIRCUIT " + id(circ) + "\r\n"),
            "552 Unknown circuit \"" + id(circ) + "\"\r\n");

  EXPECT_EQ(cmd("CLOSESTREAM " + id(s) + " 7 extra\r\n"), "250 OK\r\n");
  EXPECT_TRUE(ENTRY_TO_CONN(s)->marked_for_close);
  EXPECT_EQ(ENTRY_TO_EDGE_CONN(s)->end_reason & 0xff, 7);
  EXPECT_EQ(cmd("CLOSESTREAM " + id(s) + " 7\r\n"), "552 Unknown stream \"" + id(s) + "\"\r\n");
}

TEST_F(CircuitCommands, ResolveWarnsWithoutAddressMapEvents)
{
  LogCapture logs;
  // Only key-value arguments: nothing to look up.
  EXPECT_EQ(cmd("RESOLVE mode=reverse x=y\r\n"), "250 OK\r\n");
  EXPECT_TRUE(logs.contains("isn't listening for ADDRMAP events.  It probably won't see the "
                            "answer."));
  EXPECT_EQ(smartlist_len(get_connection_array()), 1);
}

TEST_F(CircuitCommands, PostDescriptorOptionsLine)
{
  const struct {
    std::string input, reply;
  } cases[] = {
      {"+POSTDESCRIPTOR\r\n.\r\n", "251 Empty body\r\n"},
      {"+POSTDESCRIPTOR cache=maybe\r\nrouter x\r\n.\r\n",
       "552 Unknown cache request \"cache=maybe\"\r\n"},
      {"+POSTDESCRIPTOR purpose=bogus\r\nrouter x\r\n.\r\n",
       "552 Unknown purpose \"purpose=bogus\"\r\n"},
      {"+POSTDESCRIPTOR cache=yes other\r\nrouter x\r\n.\r\n",
       "512 Unexpected argument \"other\" to postdescriptor\r\n"},
      // With nothing after the verb, the descriptor's own first line is
      // read as the options line.
      {"+POSTDESCRIPTOR\r\nrouter x 127.0.0.1 9001 0 0\r\nplatform y\r\n.\r\n",
       "512 Unexpected argument \"router\" to postdescriptor\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cmd(c.input), c.reply);
  }
  // An options line of its own, then a text the router list cannot parse.
  const std::string out = cmd("+POSTDESCRIPTOR PURPOSE=general CACHE=No\r\nnot a descriptor\r\n.\r\n");
  EXPECT_TRUE(out.starts_with("554 ")) << out;
}

}  // namespace
