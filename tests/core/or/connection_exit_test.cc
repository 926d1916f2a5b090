// Exit streams over a relay-side circuit whose origin is in the test: the
// refusals of BEGIN and their END reasons, RESOLVE answers, a tunnelled
// directory request joined to our directory side, and connects to
// listeners on this host, both completed later and at once.
#include "core/or/connection_exit.h"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <string>
#include <vector>

#include "core/or/relay_path.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_ident.h"
#include "feature/relay/dns.h"
#include "lib/arch/bytes.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

// Our exit policy in these tests: 127.0.0.1 on every port, nothing else.
int accept_loopback_only(const zub_addr_t *addr, uint16_t)
{
  return zub_addr_family(addr) == AF_INET && zub_addr_to_ipv4h(addr) == 0x7f000001 ? 0 : 1;
}

std::string be32(uint32_t v)
{
  char b[4];
  set_uint32_be(b, v);
  return std::string(b, 4);
}

// A relay cell of `command` for stream `id` with `body`.
cell_t relay_cell(uint8_t command, streamid_t id, const std::string &body)
{
  cell_t cell = {};
  relay_header_t rh = {};
  rh.command = command;
  rh.stream_id = id;
  rh.length = uint16_t(body.size());
  relay_header_pack(cell.payload, &rh);
  memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(), body.size());
  return cell;
}

TEST(BeginCell, BodiesAndFlags)
{
  struct Case {
    uint8_t command;
    std::string body;
    int result;
    uint8_t reason;
    const char *address;
    uint16_t port;
    uint32_t flags;
    unsigned begindir;
  };
  const Case cases[] = {
      {RELAY_COMMAND_BEGIN, "Example.TEST:443\0"s, 0, 0, "Example.TEST", 443, 0, 0},
      {RELAY_COMMAND_BEGIN, "[::1]:80\0"s, 0, 0, "[::1]", 80, 0, 0},
      {RELAY_COMMAND_BEGIN, "a.test:80\0\0\0\0\5"s, 0, 0, "a.test", 80, 5, 0},
      // Three bytes after the NUL are no flags; more than four are ignored.
      {RELAY_COMMAND_BEGIN, "a.test:80\0\0\0\5"s, 0, 0, "a.test", 80, 0, 0},
      {RELAY_COMMAND_BEGIN, "a.test:80\0\0\0\0\3junk"s, 0, 0, "a.test", 80, 3, 0},
      {RELAY_COMMAND_BEGIN_DIR, "", 0, 0, nullptr, 0, 0, 1},
      {RELAY_COMMAND_BEGIN, "a.test:80"s, -1, END_STREAM_REASON_ZUBPROTOCOL, nullptr, 0, 0, 0},
      {RELAY_COMMAND_BEGIN, "a.test\0"s, -1, END_STREAM_REASON_ZUBPROTOCOL, nullptr, 0, 0, 0},
      {RELAY_COMMAND_BEGIN, "a.test:0\0"s, -1, END_STREAM_REASON_ZUBPROTOCOL, nullptr, 0, 0, 0},
      {RELAY_COMMAND_BEGIN, "a.test:65536\0"s, -1, END_STREAM_REASON_ZUBPROTOCOL, nullptr, 0, 0,
       0},
      {RELAY_COMMAND_DATA, "a.test:80\0"s, -1, END_STREAM_REASON_INTERNAL, nullptr, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const cell_t cell = relay_cell(c.command, 77, c.body);
    begin_cell_t bcell;
    uint8_t reason = 0xff;
    ASSERT_EQ(begin_cell_parse(&cell, &bcell, &reason), c.result);
    if (c.result < 0) {
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(bcell.address, nullptr);
      continue;
    }
    EXPECT_EQ(bcell.stream_id, 77);
    EXPECT_EQ(bcell.is_begindir, c.begindir);
    if (c.address)
      EXPECT_STREQ(bcell.address, c.address);
    else
      EXPECT_EQ(bcell.address, nullptr);
    EXPECT_EQ(bcell.port, c.port);
    EXPECT_EQ(bcell.flags, c.flags);
    zub_free(bcell.address);
  }
}

class ExitStreams : public RelayPath {
 protected:
  void SetUp() override
  {
    RelayPath::SetUp();
    or_options_t *o = get_options_mutable();
    saved_ = {o->ORPort_set, o->RefuseUnknownExits, o->IPv6Exit, o->BridgeRelay, o->DirCache};
    relay_options(true);
    connection_exit_hooks()->router_compare_to_my_exit_policy = accept_loopback_only;
    build(1);
  }
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    o->ORPort_set = saved_.orport;
    o->RefuseUnknownExits = saved_.refuse;
    o->IPv6Exit = saved_.ipv6exit;
    o->BridgeRelay = saved_.bridge;
    o->DirCache = saved_.dircache;
    for (int fd : listeners_)
      close(fd);
    RelayPath::TearDown();
  }

  // A relay that exits (and does not ask whether its previous hop is
  // known) and serves no directory, or a process that relays nothing.
  static void relay_options(bool relay)
  {
    or_options_t *o = get_options_mutable();
    o->ORPort_set = relay;
    o->RefuseUnknownExits = 0;
    o->IPv6Exit = 0;
    o->BridgeRelay = 0;
    o->DirCache = 0;
  }

  or_circuit_t *relay() { return relays_[0]; }
  channel_t *prev_chan() { return relays_[0]->p_chan; }

  // The single cell the relay sent back.
  DeliveredCell one_back()
  {
    const std::vector<DeliveredCell> back = delivered_backward(0);
    EXPECT_EQ(back.size(), 1u);
    return back.empty() ? DeliveredCell{} : back[0];
  }

  // Loop turns, each waiting for an event, until `done` holds.
  template <class Pred>
  bool await(Pred done)
  {
    for (int i = 0; i < 200 && !done(); ++i)
      event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE);
    return done();
  }

  uint16_t tcp_listener()
  {
    int fd = -1;
    sockaddr_in sin;
    make_loopback_listener(&fd, &sin);
    listeners_.push_back(fd);
    return ntohs(sin.sin_port);
  }

  struct {
    unsigned orport;
    int refuse, ipv6exit, bridge, dircache;
  } saved_{};
  std::vector<int> listeners_;
  HookRestore<connection_exit_hooks_t> restore_exit_{connection_exit_hooks()};
};

TEST_F(ExitStreams, BeginRefusalsAndTheirEndReasons)
{
  struct Case {
    const char *what;
    uint8_t command;
    std::string body;
    bool relay = true;
    bool client_hop = false;
    int refuse_unknown = 0;
    uint8_t reason;
    std::string after_reason = "";  // the refused address and its TTL
  };
  const Case cases[] = {
      {"a non-relay", RELAY_COMMAND_BEGIN, "127.0.0.1:80\0"s, false, false, 0,
       END_STREAM_REASON_EXITPOLICY},
      {"no NUL", RELAY_COMMAND_BEGIN, "127.0.0.1:80"s, true, false, 0,
       END_STREAM_REASON_ZUBPROTOCOL},
      {"a bad address:port", RELAY_COMMAND_BEGIN, "127.0.0.1:http\0"s, true, false, 0,
       END_STREAM_REASON_ZUBPROTOCOL},
      {"no port", RELAY_COMMAND_BEGIN, "127.0.0.1\0"s, true, false, 0,
       END_STREAM_REASON_ZUBPROTOCOL},
      {"port 0", RELAY_COMMAND_BEGIN, "127.0.0.1:0\0"s, true, false, 0,
       END_STREAM_REASON_ZUBPROTOCOL},
      {"a client's first hop", RELAY_COMMAND_BEGIN, "127.0.0.1:80\0"s, true, true, 0,
       END_STREAM_REASON_ZUBPROTOCOL},
      {"an unknown relay", RELAY_COMMAND_BEGIN, "127.0.0.1:80\0"s, true, false, 1,
       END_STREAM_REASON_MISC},
      {"IPv4 not OK without IPv6Exit", RELAY_COMMAND_BEGIN, "127.0.0.1:80\0\0\0\0\2"s, true,
       false, 0, END_STREAM_REASON_EXITPOLICY},
      {"BEGIN_DIR where no directory is served", RELAY_COMMAND_BEGIN_DIR, "", true, false, 0,
       END_STREAM_REASON_NOTDIRECTORY},
      {"BEGIN_DIR at a non-relay", RELAY_COMMAND_BEGIN_DIR, "", false, false, 0,
       END_STREAM_REASON_EXITPOLICY},
      {"an address our policy refuses", RELAY_COMMAND_BEGIN, "127.0.0.2:80\0"s, true, false, 0,
       END_STREAM_REASON_EXITPOLICY, "\x7f\0\0\x02"s + be32(3600)},
      {"a name, with no descriptor to resolve it under", RELAY_COMMAND_BEGIN,
       "example.test:80\0"s, true, false, 0, END_STREAM_REASON_RESOLVEFAILED},
  };
  streamid_t id = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    relay_options(c.relay);
    get_options_mutable()->RefuseUnknownExits = c.refuse_unknown;
    prev_chan()->is_client = c.client_hop;
    ++id;
    ASSERT_EQ(to_first_relay(c.command, id, c.body), 0);
    const DeliveredCell back = one_back();
    EXPECT_EQ(back.rh.command, RELAY_COMMAND_END);
    EXPECT_EQ(back.rh.stream_id, id);
    EXPECT_EQ(back.body, std::string(1, char(c.reason)) + c.after_reason);
    EXPECT_EQ(relay()->n_streams, nullptr);
    EXPECT_EQ(relay()->resolving_streams, nullptr);
    EXPECT_EQ(smartlist_len(get_connection_array()), 0);
  }
}

TEST_F(ExitStreams, LogLinesNameTheRefusal)
{
  prev_chan()->is_client = 1;
  LogCapture logs;
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 3, "127.0.0.1:80\0"s), 0);
  EXPECT_TRUE(logs.contains("to open a stream on first hop of circuit. Closing."));
  prev_chan()->is_client = 0;
  get_options_mutable()->RefuseUnknownExits = 1;
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 4, "127.0.0.1:80\0"s), 0);
  EXPECT_TRUE(logs.contains("to open a stream from unknown relay. Closing."));
  get_options_mutable()->RefuseUnknownExits = 0;
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 5, "127.0.0.2:80\0"s), 0);
  // Destinations are scrubbed from the log.
  EXPECT_TRUE(logs.contains("[scrubbed]:80 failed exit policy. Closing."));
  EXPECT_FALSE(logs.contains("127.0.0.2"));
  delivered_backward(0);

  // An IPv6 destination our policy would take still needs IPv6Exit.
  connection_exit_hooks()->router_compare_to_my_exit_policy = [](const zub_addr_t *, uint16_t) {
    return 0;
  };
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 6, "[::1]:80\0"s), 0);
  EXPECT_TRUE(logs.contains(":80 failed exit policy (IPv6 address without IPv6Exit configured)."));
  const DeliveredCell back = one_back();
  EXPECT_EQ(back.rh.command, RELAY_COMMAND_END);
  EXPECT_EQ(back.body, char(END_STREAM_REASON_EXITPOLICY) + std::string(15, '\0') + "\x01" +
                           be32(3600));
}

TEST_F(ExitStreams, AFailureTheResolverKeepsAsTransientStillEndsTheStream)
{
  connection_exit_hooks()->dns_resolve = [](edge_connection_t *e) {
    e->on_circuit = nullptr;
    connection_free_(&e->base_);
    return -2;
  };
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 9, "flaky.test:80\0"s), 0);
  const DeliveredCell back = one_back();
  EXPECT_EQ(back.rh.command, RELAY_COMMAND_END);
  EXPECT_EQ(back.rh.stream_id, 9);
  EXPECT_EQ(back.body, std::string(1, char(END_STREAM_REASON_RESOLVEFAILED)));
}

TEST_F(ExitStreams, AnOverlongBodyClosesTheCircuit)
{
  for (uint8_t command : {RELAY_COMMAND_BEGIN, RELAY_COMMAND_RESOLVE}) {
    cell_t cell = relay_cell(command, 3, "");
    relay_header_t rh;
    relay_header_unpack(&rh, cell.payload);
    rh.length = RELAY_PAYLOAD_SIZE + 1;
    relay_header_pack(cell.payload, &rh);
    if (command == RELAY_COMMAND_BEGIN)
      EXPECT_EQ(connection_exit_begin_conn(&cell, &relay()->base_), -1);
    else
      EXPECT_EQ(connection_exit_begin_resolve(&cell, relay()), -1);
  }
  EXPECT_TRUE(delivered_backward(0).empty());
}

TEST_F(ExitStreams, ResolveAnswers)
{
  struct Case {
    std::string name;
    std::string body;
  };
  const std::string error = "Error resolving hostname";
  const Case cases[] = {
      {"127.0.0.1", "\x04\x04\x7f\0\0\x01"s + be32(3600)},
      {"[::1]", "\x06\x10"s + std::string(15, '\0') + "\x01" + be32(3600)},
      // No descriptor of our own: nothing is looked up.
      {"example.test", char(RESOLVED_TYPE_ERROR) + std::string(1, char(error.size())) + error +
                           be32(300)},
  };
  streamid_t id = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(to_first_relay(RELAY_COMMAND_RESOLVE, ++id, c.name), 0);
    const DeliveredCell back = one_back();
    EXPECT_EQ(back.rh.command, RELAY_COMMAND_RESOLVED);
    EXPECT_EQ(back.rh.stream_id, id);
    EXPECT_EQ(back.body, c.body);
    EXPECT_EQ(relay()->n_streams, nullptr);
    EXPECT_EQ(relay()->resolving_streams, nullptr);
  }
}

TEST_F(ExitStreams, ServedBeginDirJoinsOurDirectorySide)
{
  get_options_mutable()->BridgeRelay = 1;
  FakeChannel *prev = fake_of(prev_chan());
  prev->have_addr = 1;
  zub_addr_from_ipv4n(&prev->addr, htonl(0x7f000009));
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN_DIR, 12), 0);
  const DeliveredCell back = one_back();
  EXPECT_EQ(back.rh.command, RELAY_COMMAND_CONNECTED);
  EXPECT_EQ(back.rh.stream_id, 12);
  EXPECT_EQ(back.body, "");

  edge_connection_t *exit = relay()->n_streams;
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->stream_id, 12);
  EXPECT_EQ(exit->base_.state, EXIT_CONN_STATE_OPEN);
  EXPECT_EQ(zub_addr_to_ipv4h(&exit->base_.addr), 0x7f000009u);
  ASSERT_NE(exit->base_.linked_conn, nullptr);
  connection_t *dir = exit->base_.linked_conn;
  EXPECT_EQ(dir->type, CONN_TYPE_DIR);
  EXPECT_EQ(dir->purpose, DIR_PURPOSE_SERVER);
  EXPECT_EQ(dir->state, DIR_CONN_STATE_SERVER_COMMAND_WAIT);
  EXPECT_EQ(dir->linked_conn, &exit->base_);
  EXPECT_EQ(TO_DIR_CONN(dir)->dirreq_id, relay()->base_.dirreq_id);
  EXPECT_NE(relay()->base_.dirreq_id, 0u);
  EXPECT_TRUE(connection_in_array(dir));
  EXPECT_TRUE(connection_in_array(&exit->base_));

  // The request reaches the directory server through the pair, and its
  // answer comes back on the stream (we hold no descriptor of our own).
  const std::string request = "GET /zub/server/authority.z HTTP/1.0\r\n\r\n";
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_DATA, 12, request), 0);
  std::string answer;
  EXPECT_TRUE(await([&] {
    for (const DeliveredCell &c : delivered_backward(0))
      if (c.rh.command == RELAY_COMMAND_DATA)
        answer += c.body;
    return answer.find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 404 Servers unavailable");
}

TEST_F(ExitStreams, ConnectInProgressAnswersOnceTheConnectCompletes)
{
  const uint16_t port = tcp_listener();
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 7,
                           "127.0.0.1:" + std::to_string(port) + "\0\0\0\0\4"s),
            0);
  edge_connection_t *exit = relay()->n_streams;
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->begincell_flags, 0u);  // IPv6 preference dropped without IPv6Exit
  EXPECT_EQ(exit->base_.state, EXIT_CONN_STATE_CONNECTING);
  EXPECT_TRUE(connection_in_array(&exit->base_));
  EXPECT_TRUE(delivered_backward(0).empty());

  LogCapture logs;
  ASSERT_TRUE(await([&] { return exit->base_.state == EXIT_CONN_STATE_OPEN; }));
  const DeliveredCell back = one_back();
  EXPECT_EQ(back.rh.command, RELAY_COMMAND_CONNECTED);
  EXPECT_EQ(back.rh.stream_id, 7);
  EXPECT_EQ(back.body, "\x7f\0\0\x01"s + be32(3600));
  EXPECT_TRUE(logs.contains("Exit connection to [scrubbed]:" + std::to_string(port) +
                            " ([scrubbed]) established."));

  // Bytes flow both ways between the circuit and the destination.
  const int server = accept(listeners_[0], nullptr, nullptr);
  ASSERT_GE(server, 0);
  peers_.push_back(server);
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_DATA, 7, "ping"), 0);
  std::string got;
  ASSERT_TRUE(await([&] {
    char buf[16];
    const ssize_t n = recv(server, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0)
      got.append(buf, size_t(n));
    return got == "ping";
  }));
  ASSERT_EQ(write(server, "pong", 4), 4);
  std::vector<DeliveredCell> data;
  ASSERT_TRUE(await([&] {
    for (DeliveredCell &d : delivered_backward(0))
      data.push_back(d);
    return !data.empty();
  }));
  EXPECT_EQ(data[0].rh.command, RELAY_COMMAND_DATA);
  EXPECT_EQ(data[0].body, "pong");
}

TEST_F(ExitStreams, ARefusedConnectEndsWithItsReason)
{
  // A port nothing listens on any more.
  const uint16_t port = tcp_listener();
  close(listeners_.back());
  listeners_.pop_back();
  ASSERT_EQ(to_first_relay(RELAY_COMMAND_BEGIN, 8, "127.0.0.1:" + std::to_string(port) + "\0"s),
            0);
  ASSERT_NE(relay()->n_streams, nullptr);
  std::vector<DeliveredCell> back;
  // Until the END is sent and the closed stream has left its circuit.
  ASSERT_TRUE(await([&] {
    for (DeliveredCell &d : delivered_backward(0))
      back.push_back(d);
    return !back.empty() && !relay()->n_streams;
  }));
  EXPECT_EQ(back[0].rh.command, RELAY_COMMAND_END);
  EXPECT_EQ(back[0].rh.stream_id, 8);
  EXPECT_EQ(back[0].body, std::string(1, char(END_STREAM_REASON_CONNECTREFUSED)));
}

TEST_F(ExitStreams, AUnixTargetConnectsAtOnce)
{
  TempDir dir;
  const std::string path = dir.path("service.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  listeners_.push_back(fd);
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(sun.sun_path));
  memcpy(sun.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  // An onion service's stream to a local unix socket: its CONNECTED is
  // empty, and it needs no exit policy.
  connection_exit_hooks()->router_compare_to_my_exit_policy = [](const zub_addr_t *, uint16_t) {
    return 1;
  };
  edge_connection_t *e = edge_connection_new(CONN_TYPE_EXIT, AF_UNIX);
  e->base_.address = zub_strdup(path.c_str());
  e->base_.purpose = EXIT_PURPOSE_CONNECT;
  e->hs_ident = zub_new_zero<hs_ident_edge_conn_t>();
  e->stream_id = 15;
  e->package_window = STREAMWINDOW_START;
  e->deliver_window = STREAMWINDOW_START;
  e->on_circuit = &relay()->base_;
  e->next_stream = relay()->n_streams;
  relay()->n_streams = e;
  connection_exit_connect(e);
  EXPECT_EQ(e->base_.state, EXIT_CONN_STATE_OPEN);
  EXPECT_TRUE(connection_in_array(&e->base_));
  const DeliveredCell back = one_back();
  EXPECT_EQ(back.rh.command, RELAY_COMMAND_CONNECTED);
  EXPECT_EQ(back.rh.stream_id, 15);
  EXPECT_EQ(back.body, "");
}

}  // namespace
