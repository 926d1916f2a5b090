// Launching directory requests: direct or tunnelled travel, the
// connection made, the request it carries, and the server chosen for
// fetches and uploads.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/connection_edge.h"
#include "core/or/port_cfg_st.h"
#include "core/or/policies.h"
#include "feature/client/entrynodes.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/string/printf.h"
#include "support/consensus.h"
#include "support/consensus_nodes.h"
#include "lib/net/socket.h"
#include "support/log_capture.h"
#include "dirclient_support.h"

namespace {

// What the seams saw of one launch.
struct Launch {
  std::string how;  // "connect ADDR:PORT" or "link ADDR:PORT begindir B onehop O iso I"
  // Borrowed from the connection code. It dangles once the connection is freed, so tests that free
  // all connections clear the list before the next launch.
  dir_connection_t *conn = nullptr;
};

// Runs the real launch code down to its two ways out, a socket connect and a linked stream, and
// replaces both with fakes that note what was asked for. Nothing reaches the network, but the
// connections are real and registered, so their state and output buffer can be examined.
struct LaunchTest : DirClientTest {
  static inline std::vector<Launch> launches;
  // What the fake connect returns: negative for a refusal, 0 for a connect still in progress, 1
  // for one completed at once.
  static inline int connect_result = 0;

  void SetUp() override
  {
    DirClientTest::SetUp();
    launches.clear();
    connect_result = 0;
    // Notes the address that is really dialled, which is the proxy's when a proxy is in use. The
    // note is made before the result is looked at, so refused attempts appear in `launches` too.
    dirclient_hooks()->connection_connect = [](connection_t *conn, const char *, const zub_addr_t *addr,
                                               uint16_t port, int *socket_error) {
      launches.push_back({std::string("connect ") + fmt_addrport(addr, port), TO_DIR_CONN(conn)});
      if (connect_result < 0) {
        *socket_error = ECONNREFUSED;
        // A refused connect registers nothing and leaves the connection without a socket; cleaning
        // up is then the launch code's task, which ConnectOutcomes checks.
        return -1;
      }
      // Registered as a real connect does; the peer end is never read.
      int fds[2];
      // A real descriptor is needed because connection_add registers the connection with the event
      // loop.
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      conn->s = fds[0];
      // The connection now owns this end and will close it through the program's own socket
      // accounting, so the end has to be entered there. The other end was never entered and is
      // closed with the plain system call.
      zub_take_socket_ownership(fds[0]);
      close(fds[1]);
      connection_add(conn);
      return connect_result;
    };
    // Stands in for opening a stream through a circuit. The arguments are flattened into one
    // string, so a table row can pin address, port, tunnelling, hops, isolation and session group
    // with a single comparison.
    dirclient_hooks()->connection_ap_make_link = [](connection_t *partner, char *address,
                                                    uint16_t port, const char *digest,
                                                    int session_group, int iso, int begindir,
                                                    int onehop) -> entry_connection_t * {
      char text[128];
      zub_snprintf(text, sizeof(text), "link %s:%d begindir %d onehop %d iso %d group %d", address,
                   port, begindir, onehop, iso, session_group);
      std::string how = text;
      // Two bytes of the identity are enough to tell the servers apart: 'S' is 0x53 and gives "id
      // 5353", 'R' gives "id 5252".
      if (digest)
        how += std::string(" id ") + hex_str(digest, 2);
      launches.push_back({how, TO_DIR_CONN(partner)});
      entry_connection_t *stream = entry_connection_new(CONN_TYPE_AP, AF_INET);
      // The two ends have to be linked before they are used, since data written by the directory
      // connection is delivered to its partner.
      connection_link_connections(partner, ENTRY_TO_CONN(stream));
      // Left waiting for a circuit, so the stream stays idle unless a test installs a handler for
      // its input.
      ENTRY_TO_CONN(stream)->state = AP_CONN_STATE_CIRCUIT_WAIT;
      connection_add(ENTRY_TO_CONN(stream));
      return stream;
    };
  }

  // A request of `purpose` to 127.0.0.5, OR port `or_port`, directory
  // port `dir_port`, identity 'S'.
  static directory_request_t *request(uint8_t purpose, dir_indirection_t indirection,
                                      uint16_t or_port = 9001, uint16_t dir_port = 9030)
  {
    directory_request_t *req = directory_request_new(purpose);
    const zub_addr_port_t or_ap = addr_port("127.0.0.5", or_port);
    const zub_addr_port_t dir_ap = addr_port("127.0.0.5", dir_port);
    // A port of 0 leaves the address unset altogether, which is how the tables describe a server
    // without an ORPort or without a DirPort.
    if (or_port)
      directory_request_set_or_addr_port(req, &or_ap);
    if (dir_port)
      directory_request_set_dir_addr_port(req, &dir_ap);
    directory_request_set_directory_id_digest(req, id_of('S').data());
    directory_request_set_indirection(req, indirection);
    // Requests of other purposes leave here without a resource, and the caller sets one if the
    // purpose needs it. The caller also frees the request.
    if (purpose == DIR_PURPOSE_FETCH_MICRODESC)
      directory_request_set_resource(req, "d/abc.z");
    return req;
  }
};

// Checks how the route follows from role, indirection and ports. In the rows that are launched, a
// client is tunnelled to the ORPort, while a relay connects to the DirPort unless it needs
// anonymity or the server has no DirPort.
TEST_F(LaunchTest, TravelByIndirectionRoleAndPorts)
{
  constexpr const char *ACCEPT = "Accept-Encoding: deflate, gzip, identity\r\n";
  struct Case {
    const char *name;
    bool relay;
    dir_indirection_t indirection;
    uint16_t or_port, dir_port;
    // Also decides which half of the loop a row runs: the refusal checks or the checks of the
    // connection made.
    const char *how;      // null: refused
    const char *log;      // the refusal, or a line the launch logs
    bool accept_encoding;
  };
  // The relay rows show the fallback: with both ports a one-hop request connects to 9030, and with
  // the DirPort gone the same request becomes a link to 9001. The anonymous DirPort row is the one
  // link with "begindir 0": the stream exits to port 9030 as ordinary traffic instead of ending at
  // the ORPort.
  const Case cases[] = {
      {"client one-hop", false, DIRIND_ONEHOP, 9001, 9030,
       "link 127.0.0.5:9001 begindir 1 onehop 1 iso 32 group -2 id 5353", nullptr, true},
      {"client to a server without a DirPort", false, DIRIND_ONEHOP, 9001, 0,
       "link 127.0.0.5:9001 begindir 1 onehop 1 iso 32 group -2 id 5353", nullptr, true},
      {"client anonymous", false, DIRIND_ANONYMOUS, 9001, 9030,
       "link 127.0.0.5:9001 begindir 1 onehop 0 iso 128 group -2 id 5353", nullptr, false},
      {"client direct", false, DIRIND_DIRECT_CONN, 9001, 9030, nullptr,
       "Client could not use begindir connection: DirPort connection", false},
      {"client to the DirPort anonymously", false, DIRIND_ANON_DIRPORT, 9001, 9030, nullptr,
       "Client could not use begindir connection: DirPort connection", false},
      {"client to a server without an ORPort", false, DIRIND_ONEHOP, 0, 9030, nullptr,
       "Client could not use begindir connection: directory with unknown ORPort", false},
      {"relay one-hop", true, DIRIND_ONEHOP, 9001, 9030, "connect 127.0.0.5:9030", nullptr,
       true},
      {"relay to a server without a DirPort", true, DIRIND_ONEHOP, 9001, 0,
       "link 127.0.0.5:9001 begindir 1 onehop 1 iso 32 group -2 id 5353", nullptr, true},
      {"relay direct", true, DIRIND_DIRECT_CONN, 9001, 9030, "connect 127.0.0.5:9030", nullptr,
       true},
      {"relay to the DirPort anonymously", true, DIRIND_ANON_DIRPORT, 9001, 9030,
       "link 127.0.0.5:9030 begindir 0 onehop 0 iso 128 group -2 id 5353", nullptr, false},
      {"relay without any port", true, DIRIND_ONEHOP, 0, 0, nullptr,
       "Cannot make an outgoing begindir connection without a remote ORPort.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Options are rebuilt for each row, as the role decides whether plain directory connections
    // are allowed.
    use_options("", c.relay);
    launches.clear();
    LogCapture logs;
    directory_request_t *req = request(DIR_PURPOSE_FETCH_MICRODESC, c.indirection, c.or_port,
                                       c.dir_port);
    directory_initiate_request(req);
    // Freed before the connection is examined, so the checks below also show that the connection
    // does not depend on the request staying alive.
    directory_request_free(req);
    if (!c.how) {
      EXPECT_TRUE(launches.empty());
      EXPECT_TRUE(logs.contains(c.log));
      // A refusal must leave no half-made directory connection behind, not merely skip the
      // connect.
      EXPECT_EQ(connection_get_by_type(CONN_TYPE_DIR), nullptr);
      continue;
    }
    // An assertion and not an expectation, because the lines below index the first launch.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].how, c.how);
    dir_connection_t *conn = launches[0].conn;
    const std::string sent = buf_text(conn->base_.outbuf);
    // Compared up to the colon because the port in the Host header depends on the route, 9001 for
    // a tunnel and 9030 for the DirPort. A position of 0 means that the text starts with this.
    EXPECT_EQ(sent.find("GET /zub/micro/d/abc.z HTTP/1.0\r\nHost: 127.0.0.5:"), 0u) << sent;
    // The header listing the supported compressions is left out of anonymous requests, where it
    // would tell the server something about the client.
    EXPECT_EQ(sent.find(ACCEPT) != std::string::npos, c.accept_encoding) << sent;
    EXPECT_STREQ(conn->requested_resource, "d/abc.z");
    EXPECT_EQ(conn->base_.purpose, DIR_PURPOSE_FETCH_MICRODESC);
    // "Direct" here means not anonymous: a one-hop request tunnelled through the ORPort counts as
    // well.
    EXPECT_EQ(conn->dirconn_direct, c.indirection == DIRIND_ONEHOP ||
                                        c.indirection == DIRIND_DIRECT_CONN);
    EXPECT_EQ(std::string(conn->identity_digest, DIGEST_LEN), id_of('S'));
    // A linked request is queued for sending; a connect in progress waits.
    EXPECT_EQ(conn->base_.state, c.how[0] == 'l' ? DIR_CONN_STATE_CLIENT_SENDING
                                                  : DIR_CONN_STATE_CONNECTING);
    // Otherwise the next refused row would find this row's connection when it looks for one.
    connection_free_all();
  }
}

// Covers the two connect results the travel table leaves out, since that table runs with 0, a
// connect in progress.
TEST_F(LaunchTest, ConnectOutcomes)
{
  use_options("", true);
  connect_result = 1;
  directory_request_t *req = request(DIR_PURPOSE_FETCH_MICRODESC, DIRIND_DIRECT_CONN);
  directory_initiate_request(req);
  ASSERT_EQ(launches.size(), 1u);
  // With the connect already complete there is no event to wait for, so the connection has to move
  // on to sending within the launch itself.
  EXPECT_EQ(launches[0].conn->base_.state, DIR_CONN_STATE_CLIENT_SENDING);
  EXPECT_FALSE(launches[0].conn->base_.marked_for_close);

  // A connect refused at once leaves only a connection marked for close.
  connect_result = -1;
  // The same request is launched twice: a launch reads the request without using it up, and the
  // caller still has to free it.
  directory_initiate_request(req);
  directory_request_free(req);
  ASSERT_EQ(launches.size(), 2u);
  // Marked but not yet freed, as no loop has run since; this is what makes it possible to look at
  // the connection here.
  EXPECT_TRUE(launches[1].conn->base_.marked_for_close);
  // No command may be written for a server that was never reached.
  EXPECT_EQ(buf_datalen(launches[1].conn->base_.outbuf), 0u);
}

TEST_F(LaunchTest, ProxiesOfADirectRequest)
{
  or_options_t *o = use_options("HTTPProxyAuthenticator user:pass", true);
  // The text form, the parsed address and the port are separate fields, and all three are filled
  // in here: the launch dials the parsed pair.
  o->HTTPProxy = zub_strdup("127.0.0.9:3128");
  zub_addr_parse(&o->HTTPProxyAddr, "127.0.0.9");
  o->HTTPProxyPort = 3128;
  directory_request_t *req = request(DIR_PURPOSE_FETCH_MICRODESC, DIRIND_DIRECT_CONN);
  directory_initiate_request(req);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].how, "connect 127.0.0.9:3128");
  // The connection still names the directory server, the request line its
  // absolute URL.
  EXPECT_STREQ(launches[0].conn->base_.address, "127.0.0.5");
  // The proxy learns its target from the absolute URL, while Host keeps naming the directory
  // server. The credentials are the Base64 form of "user:pass".
  EXPECT_EQ(buf_text(launches[0].conn->base_.outbuf),
            "GET http://127.0.0.5:9030/zub/micro/d/abc.z HTTP/1.0\r\n"
            "Host: 127.0.0.5:9030\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
            "Accept-Encoding: deflate, gzip, identity\r\n\r\n");
  // Allocated by this test, so released by it before the options are replaced.
  zub_free(o->HTTPProxy);

  // A SOCKS proxy cannot carry a plain request.
  use_options("Socks5Proxy 127.0.0.9:1080", true);
  LogCapture logs;
  directory_initiate_request(req);
  directory_request_free(req);
  // Still the one launch from the HTTP proxy part: the second request was dropped before any
  // connect.
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_TRUE(logs.contains("Cannot connect to a directory server through a SOCKS proxy!"));
}

// Follows the ownership of a guard state through a launch. It ends up with the connection or is
// released, but it must not stay with the request, which would free it a second time.
TEST_F(LaunchTest, GuardStatesGoWithTheirConnection)
{
  // A one-hop request hands its guard state to the connection.
  auto *state = zub_new_zero<circuit_guard_state_t>();
  directory_request_t *req = request(DIR_PURPOSE_FETCH_MICRODESC, DIRIND_ONEHOP);
  directory_request_set_guard_state(req, state);
  directory_initiate_request(req);
  ASSERT_EQ(launches.size(), 1u);
  // The same pointer, so the state was moved and not copied. Freeing the request further down must
  // then leave it alone.
  EXPECT_EQ(launches[0].conn->guard_state, state);

  // An anonymous or direct one has no business with a guard: a bug, and
  // the state is let go.
  for (bool relay : {false, true}) {
    use_options("", relay);
    LogCapture logs;
    directory_request_t *other = request(DIR_PURPOSE_FETCH_MICRODESC,
                                         relay ? DIRIND_DIRECT_CONN : DIRIND_ANONYMOUS);
    directory_request_set_guard_state(other, zub_new_zero<circuit_guard_state_t>());
    directory_initiate_request(other);
    directory_request_free(other);
    // The text is the condition itself, as the bug report prints it. The request is still
    // launched, just without the state.
    EXPECT_TRUE(logs.contains("guard_state != nullptr"));
    EXPECT_EQ(launches.back().conn->guard_state, nullptr);
  }
  directory_request_free(req);

  // A request refused before any connection lets its guard state go.
  use_options("");
  // Earlier launches are still in the list, so the refusal is shown by an unchanged count and not
  // by an empty list.
  const size_t made = launches.size();
  directory_request_t *refused = request(DIR_PURPOSE_FETCH_MICRODESC, DIRIND_DIRECT_CONN);
  directory_request_set_guard_state(refused, zub_new_zero<circuit_guard_state_t>());
  directory_initiate_request(refused);
  // The pointer has to be cleared as well as released, because directory_request_free runs on this
  // request two lines later.
  EXPECT_EQ(refused->guard_state, nullptr);
  EXPECT_EQ(launches.size(), made);
  directory_request_free(refused);
}

// Here the request is given a consensus entry instead of separate addresses, and has to take the
// address, both ports and the identity from it.
TEST_F(LaunchTest, AddressesFromAConsensusEntry)
{
  dirgen::Entry e;
  e.identity = id_of('R');
  e.desc_digest = id_of('d');
  e.ipv4 = "127.0.0.7";
  e.or_port = "9101";
  e.dir_port = "9130";
  networkstatus_t *ns = install_consensus_nodes({e});
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(smartlist_len(ns->routerstatus_list), 1);
  // Borrowed from the installed consensus, so it is never freed here, and changes made to it have
  // to be undone.
  routerstatus_t *rs = static_cast<routerstatus_t *>(smartlist_get(ns->routerstatus_list, 0));

  struct Case {
    const char *name;
    bool relay;
    dir_indirection_t indirection;
    const char *how;
  };
  const Case cases[] = {
      {"client", false, DIRIND_ONEHOP, "link 127.0.0.7:9101 begindir 1 onehop 1 iso 32 group -2 id 5252"},
      {"anonymous", false, DIRIND_ANONYMOUS,
       "link 127.0.0.7:9101 begindir 1 onehop 0 iso 128 group -2 id 5252"},
      {"relay", true, DIRIND_ONEHOP, "connect 127.0.0.7:9130"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    use_options("", c.relay);
    launches.clear();
    directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
    // Neither address is set on the request. The ports 9101 and 9130 in the expected strings can
    // therefore come from nowhere but this entry.
    directory_request_set_routerstatus(req, rs);
    directory_request_set_indirection(req, c.indirection);
    directory_request_set_resource(req, "microdesc");
    directory_initiate_request(req);
    directory_request_free(req);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].how, c.how);
    EXPECT_EQ(std::string(launches[0].conn->identity_digest, DIGEST_LEN), id_of('R'));
    connection_free_all();
  }

  // Refusals before any connection.
  use_options("ExcludeNodes 127.0.0.7\nStrictNodes 1");
  launches.clear();
  {
    LogCapture logs;
    directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
    directory_request_set_routerstatus(req, rs);
    directory_initiate_request(req);
    directory_request_free(req);
    EXPECT_TRUE(logs.contains("Wanted to contact directory mirror"));
    EXPECT_TRUE(logs.contains("for consensus network-status fetch, but it's in our ExcludedNodes "
                              "list and StrictNodes is set. Skipping. This choice might make "
                              "your Zub not work."));
  }
  use_options("");
  // A shallow copy: its pointers still belong to `rs`, so it must not be freed. With the identity
  // changed to 'U' it matches no known node, and an anonymous circuit cannot be extended to a
  // relay we know no keys for.
  routerstatus_t unknown = *rs;
  memcpy(unknown.identity_digest, id_of('U').data(), DIGEST_LEN);
  {
    LogCapture logs(LOG_INFO);
    directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
    directory_request_set_routerstatus(req, &unknown);
    directory_request_set_indirection(req, DIRIND_ANONYMOUS);
    directory_initiate_request(req);
    directory_request_free(req);
    EXPECT_TRUE(logs.contains("Not sending anonymized request to directory"));
    EXPECT_TRUE(logs.contains("we don't have its router descriptor."));
  }
  {
    // Known, but without an IPv4 address to extend to.
    const uint32_t saved = rs->addr;
    // Changed in the installed consensus itself and put back after the launch, so that the entry
    // is whole again for whatever reads it next.
    rs->addr = 0;
    LogCapture logs(LOG_INFO);
    directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
    directory_request_set_routerstatus(req, rs);
    directory_request_set_indirection(req, DIRIND_ANONYMOUS);
    directory_initiate_request(req);
    directory_request_free(req);
    rs->addr = saved;
    EXPECT_TRUE(logs.contains("Rejected all OR and Dir addresses from"));
    EXPECT_TRUE(logs.contains("when launching an outgoing directory connection to: IPv4 0.0.0.0 "
                              "OR 9101 Dir 9130"));
  }
  // Covers all three refusals, since the list was last cleared before the first of them.
  EXPECT_TRUE(launches.empty());
}

// ---- Uploads and fetches from every authority ----

struct UploadTest : LaunchTest {
  // Copies of the fields of interest, because the request may be freed as soon as the hook
  // returns.
  struct Seen {
    int purpose;
    std::string address;
    dir_indirection_t indirection;
    size_t payload_len;
  };
  static inline std::vector<Seen> seen;
  void SetUp() override
  {
    LaunchTest::SetUp();
    seen.clear();
    // Cuts in one step earlier than LaunchTest: requests are recorded where they would be
    // launched, so these tests see which servers are chosen and not how they are reached.
    dirrequest_hooks()->initiate = [](directory_request_t *req) {
      seen.push_back({req->dir_purpose, fmt_addr32(req->routerstatus->addr), req->indirection,
                      req->payload_len});
      EXPECT_NE(req->routerstatus, nullptr);
    };
  }
  // As a member it is constructed with the fixture, before SetUp replaces the hook, so what it has
  // to put back are the original hooks.
  HookRestore<dirrequest_hooks_t> restore_requests_{dirrequest_hooks()};
};

// An upload goes to each authority whose kinds include the one asked for, so "both" gets it and
// "bridgeauth" does not.
TEST_F(UploadTest, ToEveryAuthorityOfTheKind)
{
  use_options("", true);
  dir_server_t *v3 = add_authority("v3auth", "127.0.0.11", 9030, 9001, id_of('1'));
  add_authority("bridgeauth", "127.0.0.12", 9030, 9001, id_of('2'), BRIDGE_DIRINFO);
  add_authority("both", "127.0.0.13", 9030, 9001, id_of('3'),
                dirinfo_type_t(V3_DIRINFO | BRIDGE_DIRINFO));
  // Set beforehand so that the reset to 0 checked below can be seen.
  v3->has_accepted_serverdesc = 1;
  // One buffer holds both documents back to back: "router ..." is 10 bytes and "extra-info ..." is
  // 14. An authority that takes both is sent 10 + 14 = 24 bytes, and one that takes just the
  // descriptor would be sent the first 10.
  const char payload[] = "router ...extra-info ...";
  directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SERVERDESC, ROUTER_PURPOSE_GENERAL,
                               V3_DIRINFO, payload, 10, 14);
  // In the order in which the authorities were added, which the indexes below rely on.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].address, "127.0.0.11");
  EXPECT_EQ(seen[1].address, "127.0.0.13");
  EXPECT_EQ(seen[0].indirection, DIRIND_DIRECT_CONN);
  // No descriptor says these authorities cache extra-info, but they are
  // authorities: the extra-info goes too.
  EXPECT_EQ(seen[0].payload_len, 24u);
  // Sent again: whether it is accepted is for the response to say.
  EXPECT_EQ(v3->has_accepted_serverdesc, 0u);

  // No authority of the kind.
  clear_dir_servers();
  seen.clear();
  struct Case {
    dirinfo_type_t type;
    const char *text;
  };
  // The warning spells out the kinds asked for; several are joined by a comma, and no kind at all
  // has a text of its own.
  const Case cases[] = {{V3_DIRINFO, "V3"},
                        {BRIDGE_DIRINFO, "Bridge"},
                        {dirinfo_type_t(V3_DIRINFO | BRIDGE_DIRINFO), "V3, Bridge"},
                        {NO_DIRINFO, "[Not an authority]"}};
  for (const Case &c : cases) {
    LogCapture logs;
    directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SERVERDESC, ROUTER_PURPOSE_GENERAL, c.type,
                                 payload, 10, 0);
    EXPECT_TRUE(logs.contains(std::string("Publishing server descriptor to directory "
                                          "authorities of type '") +
                              c.text + "', but no authorities of that type listed!"))
        << c.text;
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(UploadTest, VotesSkipOurselvesAndStrictExclusions)
{
  use_options("", true);
  const std::string me = id_of('M');
  // The identity is what makes an authority "ourselves"; the address plays no part in this test.
  router_set_my_id_digest(reinterpret_cast<const uint8_t *>(me.data()));
  add_authority("me", "127.0.0.11", 9030, 9001, me);
  // Our own vote is already where it belongs: found, nothing sent.
  LogCapture logs;
  directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_VOTE, ROUTER_PURPOSE_GENERAL, V3_DIRINFO,
                               "vote", 4, 0);
  EXPECT_TRUE(seen.empty());
  // Skipping ourselves still counts as having found an authority. Otherwise a network with a
  // single authority would warn at each vote.
  EXPECT_FALSE(logs.contains("no authorities of that type listed"));

  add_authority("other", "127.0.0.12", 9030, 9001, id_of('2'));
  // Fetching from all authorities skips ourselves too, so just "other" is asked, and by one hop
  // where uploads connect directly.
  directory_get_from_all_authorities(DIR_PURPOSE_FETCH_STATUS_VOTE, ROUTER_PURPOSE_GENERAL, "d/x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "127.0.0.12");
  EXPECT_EQ(seen[0].indirection, DIRIND_ONEHOP);

  // The authorities added above stay listed when the options change, so the exclusion is the sole
  // reason why nothing is sent.
  use_options("ExcludeNodes 127.0.0.12\nStrictNodes 1", true);
  seen.clear();
  logs.clear();
  directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SIGNATURES, ROUTER_PURPOSE_GENERAL,
                               V3_DIRINFO, "sig", 3, 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logs.contains("Wanted to contact authority 'other' for consensus signature "
                            "upload, but it's in our ExcludedNodes list and StrictNodes is set. "
                            "Skipping."));
  // Undoes the process-wide identity, so that no later test skips an authority with the identity
  // 'M'.
  router_set_my_id_digest(reinterpret_cast<const uint8_t *>(std::string(DIGEST_LEN, 0).data()));
}

// ---- Fetching one resource ----

struct FetchTest : UploadTest {
  // The steps taken on the way to a server, in order: a directory guard was asked for, and a guard
  // state came along with the request.
  static inline std::vector<std::string> chosen;
  // The answer of the fake guard selection; null means that no guard is available. It is borrowed,
  // so the test keeps the node alive while it is set.
  static inline const node_t *dirguard = nullptr;
  void SetUp() override
  {
    UploadTest::SetUp();
    chosen.clear();
    dirguard = nullptr;
    dirclient_hooks()->guards_choose_dirguard = [](uint8_t, circuit_guard_state_t **state) {
      chosen.push_back("dirguard");
      // A guard state is made just when there is a guard, so a failed choice leaves nothing to
      // release.
      if (dirguard)
        *state = zub_new_zero<circuit_guard_state_t>();
      return dirguard;
    };
    // Replaces the recorder of UploadTest, which needs a consensus entry. A bridge request has
    // none, so its OR address is noted instead. Fetches carry no payload, hence the fixed 0.
    dirrequest_hooks()->initiate = [](directory_request_t *req) {
      seen.push_back({req->dir_purpose,
                      req->routerstatus ? fmt_addr32(req->routerstatus->addr)
                                        : fmt_addr(&req->or_addr_port.addr),
                      req->indirection, 0});
      if (req->guard_state)
        chosen.push_back("guard state");
      // A launch would pass the guard state on to a connection. As none is made here, the hook has
      // to release it, or it would leak.
      entry_guard_cancel(&req->guard_state);
    };
  }
};

// Walks through the ways of choosing a server, one after another. `seen` is not cleared at each
// step, so some checks rely on an unchanged count.
TEST_F(FetchTest, AuthoritiesFallbacksAndGuards)
{
  // A relay asks the authorities.
  or_options_t *o = use_options("", true);
  add_authority("auth", "127.0.0.11", 9030, 9001, id_of('1'));
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "ns", 0,
                               DL_WANT_AUTHORITY);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "127.0.0.11");
  EXPECT_EQ(seen[0].indirection, DIRIND_ONEHOP);

  // Told not to fetch descriptors: nothing at all.
  o->FetchServerDescriptors = 0;
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_MICRODESC, ROUTER_PURPOSE_GENERAL, "d/x", 0,
                               DL_WANT_ANY_DIRSERVER);
  EXPECT_EQ(seen.size(), 1u);

  // A client without a consensus tries its directory guards, then falls
  // back on the fallback list (which holds the authorities).
  use_options("");
  seen.clear();
  LogCapture logs(LOG_INFO);
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "microdesc",
                               0, DL_WANT_ANY_DIRSERVER);
  // Shows the order: the guards were asked first, and the fallback list was used because they had
  // none to offer.
  EXPECT_EQ(chosen, std::vector<std::string>{"dirguard"});
  EXPECT_TRUE(logs.contains("No router found for consensus network-status fetch; falling back "
                            "to dirserver list."));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "127.0.0.11");

  // An unknown purpose.
  logs.clear();
  directory_get_from_dirserver(DIR_PURPOSE_UPLOAD_VOTE, ROUTER_PURPOSE_GENERAL, nullptr, 0,
                               DL_WANT_ANY_DIRSERVER);
  // 10 is the numeric value of the upload purpose passed in. An upload has no place in a fetch, so
  // no server is looked for and the count stays at 1.
  EXPECT_TRUE(logs.contains("Unexpected purpose 10"));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(FetchTest, NoServerAtAll)
{
  // No authority or fallback is added in this test, so each source of servers comes up empty. The
  // outcome is a message and a later retry, not a failure.
  LogCapture logs;
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "ns", 0,
                               DL_WANT_ANY_DIRSERVER);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logs.contains("While fetching directory info, no running dirservers known. Will "
                            "try again later. (purpose 14)"));
}

TEST_F(FetchTest, BridgeUsersAskTheirBridges)
{
  // A configured bridge has its address in its descriptor; this one is
  // only a node, so no microdescriptor is waited for.
  use_options("UseBridges 1\nUseMicrodescriptors 0");
  LogCapture logs;
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "microdesc",
                               0, DL_WANT_ANY_DIRSERVER);
  // Unlike the ordinary client above, a bridge user does not fall back on the server list:
  // contacting a public server directly would give away what the bridge is meant to hide.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logs.contains("Ignoring directory request, since no bridge nodes are available "
                            "yet."));

  // A bridge with a descriptor: its OR address, its identity, a guard
  // state, and the consensus headers.
  auto *ri = zub_new_zero<routerinfo_t>();
  ri->addr = 0x7f000015;
  ri->or_port = 9201;
  memcpy(ri->cache_info.identity_digest, id_of('B').data(), DIGEST_LEN);
  // Lives on the stack while `dirguard` points to it. SetUp sets that pointer back to null before
  // another test of this fixture can use it.
  node_t node{};
  node.ri = ri;
  memcpy(node.identity, id_of('B').data(), DIGEST_LEN);
  dirguard = &node;
  chosen.clear();
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "microdesc",
                               0, DL_WANT_ANY_DIRSERVER);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "127.0.0.21");
  EXPECT_EQ(seen[0].indirection, DIRIND_ONEHOP);
  // The second entry comes from the launch seam, so the state made while choosing the guard did
  // travel with the request.
  EXPECT_EQ(chosen, (std::vector<std::string>{"dirguard", "guard state"}));
  zub_free(ri);
}

// ---- The request written ----

struct SendTest : DirClientTest {
  // Writes one request on a fresh connection and returns the bytes queued for the server. `direct`
  // says whether the request goes straight to the DirPort, which matters when an HTTP proxy is
  // configured. The request stays with the caller and can be sent again.
  static std::string send(directory_request_t *req, int direct, const char *address = "127.0.0.5",
                          uint16_t port = 9030)
  {
    dir_connection_t *conn = client_conn(req->dir_purpose, nullptr, DIR_CONN_STATE_CONNECTING);
    // The connection owns its address string, so the old one is released and the new one has to be
    // a heap copy.
    zub_free(conn->base_.address);
    conn->base_.address = zub_strdup(address);
    conn->base_.port = port;
    directory_send_command(conn, direct, req);
    // Copied out before the connection and its buffer are freed.
    std::string sent = buf_text(conn->base_.outbuf);
    // Two null pointers compare equal here, so purposes without a resource pass as well.
    EXPECT_STREQ(conn->requested_resource, req->resource);
    connection_t *base = &conn->base_;
    connection_free(base);
    return sent;
  }
};

TEST_F(SendTest, EveryPurpose)
{
  const std::string accept = "Accept-Encoding: deflate, gzip, identity\r\n";
  // The reason depends on what the process did before, so the expected text is built from the same
  // source instead of being fixed.
  const std::string reason = router_get_descriptor_gen_reason() ? router_get_descriptor_gen_reason()
                                                                : "for no reason at all";
  struct Case {
    uint8_t purpose;
    const char *resource;
    const char *payload;
    dir_indirection_t indirection;
    std::string expected;
  };
  // Some purposes pass the resource on as it is, with ".z" just where the caller wrote it, while
  // votes and detached signatures have ".z" added. The anonymous rows lack Accept-Encoding.
  // Content-Length counts the payload bytes, as in 9 for "router x" with its newline, and the
  // payload follows the blank line unchanged.
  const Case cases[] = {
      {DIR_PURPOSE_FETCH_SERVERDESC, "d/AB+CD.z", nullptr, DIRIND_ONEHOP,
       "GET /zub/server/d/AB+CD.z HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept + "\r\n"},
      {DIR_PURPOSE_FETCH_EXTRAINFO, "fp/AB", nullptr, DIRIND_ONEHOP,
       "GET /zub/extra/fp/AB HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept + "\r\n"},
      {DIR_PURPOSE_FETCH_MICRODESC, "d/a-b.z", nullptr, DIRIND_ONEHOP,
       "GET /zub/micro/d/a-b.z HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept + "\r\n"},
      {DIR_PURPOSE_FETCH_CERTIFICATE, "fp-sk/A-B", nullptr, DIRIND_ONEHOP,
       "GET /zub/keys/fp-sk/A-B HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept + "\r\n"},
      {DIR_PURPOSE_FETCH_STATUS_VOTE, "d/X", nullptr, DIRIND_ONEHOP,
       "GET /zub/status-vote/next/d/X.z HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept + "\r\n"},
      {DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, nullptr, nullptr, DIRIND_ONEHOP,
       "GET /zub/status-vote/next/consensus-signatures.z HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" +
           accept + "\r\n"},
      {DIR_PURPOSE_UPLOAD_SERVERDESC, nullptr, "router x\n", DIRIND_DIRECT_CONN,
       "POST /zub/ HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept + "X-Desc-Gen-Reason: " +
           reason + "\r\nContent-Length: 9\r\n\r\nrouter x\n"},
      {DIR_PURPOSE_UPLOAD_VOTE, nullptr, "vote", DIRIND_DIRECT_CONN,
       "POST /zub/post/vote HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept +
           "Content-Length: 4\r\n\r\nvote"},
      {DIR_PURPOSE_UPLOAD_SIGNATURES, nullptr, "sigs", DIRIND_DIRECT_CONN,
       "POST /zub/post/consensus-signature HTTP/1.0\r\nHost: 127.0.0.5:9030\r\n" + accept +
           "Content-Length: 4\r\n\r\nsigs"},
      {DIR_PURPOSE_UPLOAD_RENDDESC_V2, nullptr, "desc", DIRIND_ANONYMOUS,
       "POST /zub/rendezvous2/publish HTTP/1.0\r\nHost: 127.0.0.5:9030\r\nContent-Length: "
       "4\r\n\r\ndesc"},
      {DIR_PURPOSE_FETCH_RENDDESC_V2, "abcdefghijklmnopqrstuvwxyz234567", nullptr,
       DIRIND_ANONYMOUS,
       "GET /zub/rendezvous2/abcdefghijklmnopqrstuvwxyz234567 HTTP/1.0\r\nHost: "
       "127.0.0.5:9030\r\n\r\n"},
      {DIR_PURPOSE_UPLOAD_HSDESC, "3", "hs-descriptor 3\n", DIRIND_ANONYMOUS,
       "POST /zub/hs/3/publish HTTP/1.0\r\nHost: 127.0.0.5:9030\r\nContent-Length: "
       "16\r\n\r\nhs-descriptor 3\n"},
      {DIR_PURPOSE_FETCH_HSDESC, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr,
       DIRIND_ANONYMOUS,
       "GET /zub/hs/3/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA HTTP/1.0\r\nHost: "
       "127.0.0.5:9030\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.purpose));
    directory_request_t *req = directory_request_new(c.purpose);
    directory_request_set_resource(req, c.resource);
    directory_request_set_indirection(req, c.indirection);
    // Fetches leave the payload unset, which also leaves out Content-Length.
    if (c.payload)
      directory_request_set_payload(req, c.payload, strlen(c.payload));
    EXPECT_EQ(send(req, c.indirection == DIRIND_DIRECT_CONN), c.expected);
    directory_request_free(req);
  }
}

// Pins down the header order: Host, the date, the encodings, then the caller's own headers with
// the latest added first, since "X-Second" comes before "X-First".
TEST_F(SendTest, HostHeadersAndTheirOrder)
{
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CERTIFICATE);
  directory_request_set_resource(req, "fp/AB");
  directory_request_set_if_modified_since(req, 784111777);
  directory_request_add_header(req, "X-First: ", "1");
  directory_request_add_header(req, "X-Second: ", "2");
  // Port 80 is the HTTP default and is left out of Host. The number of seconds set above is the
  // date expected here, always written in GMT.
  EXPECT_EQ(send(req, 0, "127.0.0.5", 80),
            "GET /zub/keys/fp/AB HTTP/1.0\r\nHost: 127.0.0.5\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Accept-Encoding: deflate, gzip, identity\r\n"
            "X-Second: 2\r\nX-First: 1\r\n\r\n");
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  const std::string v6 = send(req, 0, "::1", 9030);
  EXPECT_NE(v6.find("\r\nHost: [::1]:9030\r\n"), std::string::npos) << v6;
  directory_request_free(req);
}

TEST_F(SendTest, LongUrlsThroughAProxy)
{
  or_options_t *o = use_options("", true);
  // The proxy string alone is enough here: nothing is dialled, and just the form of the request
  // line depends on it.
  o->HTTPProxy = zub_strdup("127.0.0.9:3128");
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_SERVERDESC);
  // "http://127.0.0.5:9030" (21) and "/zub/server/" (12) before it.
  for (size_t len : {4096u - 33u - 1u, 4096u - 33u}) {
    const std::string resource(len, 'a');
    directory_request_set_resource(req, resource.c_str());
    LogCapture logs;
    const std::string sent = send(req, 1);
    EXPECT_EQ(sent.find("GET http://127.0.0.5:9030/zub/server/" + resource + " HTTP/1.0\r\n"),
              0u);
    // The warning is advice and no refusal: the check above finds the full URL in the request for
    // both lengths. The comparison also demands that the shorter one stays silent.
    EXPECT_EQ(logs.contains("Some HTTP proxies do not like URLs longer than 4095 bytes, and this "
                            "one is 4096 bytes long: http://127.0.0.5:9030/zub/server/aaa"),
              len == 4096 - 33) << len;
    // Tunnelled, the URL is the server's business only.
    logs.clear();
    (void)send(req, 0);
    EXPECT_FALSE(logs.contains("Some HTTP proxies"));
  }
  directory_request_free(req);
  zub_free(o->HTTPProxy);
}

TEST_F(SendTest, ConsensusUrlsAndHeaders)
{
  const time_t now = approx_time();
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
  // No authority: nothing between the slash and the suffix.
  directory_request_set_resource(req, "ns");
  EXPECT_EQ(send(req, 0).rfind("GET /zub/status-vote/current/consensus/.z HTTP/1.0\r\n", 0), 0u);
  // The URL names the authorities by the first three bytes of their identities, six hexadecimal
  // digits each, joined by "+". They are sorted, so 0AFF10 comes before BB0102 although it is
  // added second. The bridge authority has no part in the consensus and is left out.
  add_authority("b", "127.0.0.11", 9030, 9001, "\xbb\x01\x02" + std::string(17, 'x'));
  add_authority("a", "127.0.0.12", 9030, 9001, "\x0a\xff\x10" + std::string(17, 'x'));
  add_authority("bridge", "127.0.0.13", 9030, 9001, id_of('z'), BRIDGE_DIRINFO);
  std::string sent = send(req, 0);
  EXPECT_EQ(sent.rfind("GET /zub/status-vote/current/consensus/0AFF10+BB0102.z HTTP/1.0\r\n", 0),
            0u);
  // The plain flavour "ns" adds nothing to the path, while another flavour is appended to
  // "consensus" after a dash.
  directory_request_set_resource(req, "microdesc");
  sent = send(req, 0);
  EXPECT_EQ(
      sent.rfind("GET /zub/status-vote/current/consensus-microdesc/0AFF10+BB0102.z HTTP/1.0\r\n",
                 0),
      0u);
  directory_request_free(req);

  // The headers follow what we hold of the flavour.
  struct Case {
    const char *name;
    const char *resource;
    time_t valid_after;  // 0: no consensus
    time_t fresh_for;
    const char *param;  // a try-diff-for-consensus-newer-than line, or null
    time_t if_modified_since;
    bool diff;
  };
  // The date sent is the valid-after time plus a delay that fits half the fresh interval with a
  // cap of 180 seconds: 3600 gives 180 and 200 gives 100. A diff is asked for up to an age of 72
  // hours inclusive; one second more and just the date is sent. The consensus parameter lowers
  // that limit in hours: with 1, a consensus two hours old is too old.
  const Case cases[] = {
      {"nothing held", nullptr, 0, 3600, nullptr, 0, false},
      {"recent", nullptr, now - 600, 3600, nullptr, now - 600 + 180, true},
      {"microdesc", "microdesc", now - 600, 3600, nullptr, now - 600 + 180, true},
      {"short interval", nullptr, now - 600, 200, nullptr, now - 600 + 100, true},
      {"older than the diff age", nullptr, now - 72 * 3600 - 1, 3600, nullptr,
       now - 72 * 3600 - 1 + 180, false},
      {"just young enough", nullptr, now - 72 * 3600, 3600, nullptr, now - 72 * 3600 + 180, true},
      {"a shorter diff age", "microdesc", now - 7200, 3600,
       "try-diff-for-consensus-newer-than=1", now - 7200 + 180, false},
      {"an unknown flavour we do not cache", "weird", 0, 3600, nullptr, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    networkstatus_t *ns = nullptr;
    // No resource stands for the plain flavour. "weird" lands there too, which does no harm as its
    // row installs no consensus.
    const consensus_flavor_t flavor =
        c.resource && !strcmp(c.resource, "microdesc") ? FLAV_MICRODESC : FLAV_NS;
    if (c.valid_after) {
      ns = empty_consensus(flavor, c.valid_after);
      ns->fresh_until = c.valid_after + c.fresh_for;
      // A diff request names the consensus it starts from by this digest, so 32 bytes of 0xab have
      // to come out as 64 characters of "AB" in the header.
      memset(ns->digest_sha3_as_signed, 0xab, DIGEST256_LEN);
      if (c.param)
        smartlist_add_strdup(ns->net_params, c.param);
      (flavor == FLAV_NS ? current_ns_consensus : current_md_consensus) = ns;
    }
    directory_request_t *r = directory_request_new(DIR_PURPOSE_FETCH_CONSENSUS);
    dir_consensus_request_set_additional_headers(r, c.resource);
    EXPECT_EQ(r->if_modified_since, c.if_modified_since);
    if (c.diff) {
      // Stops the test here when the header is missing, as the next lines read through the
      // pointer.
      ASSERT_NE(r->additional_headers, nullptr);
      EXPECT_STREQ(r->additional_headers->key, "X-Or-Diff-From-Consensus: ");
      std::string hex;
      for (int i = 0; i < DIGEST256_LEN; ++i)
        hex += "AB";
      EXPECT_STREQ(r->additional_headers->value, hex.c_str());
    } else {
      EXPECT_EQ(r->additional_headers, nullptr);
    }
    directory_request_free(r);
    // The globals are cleared before the consensus they point to is freed, and the next row then
    // starts with nothing held. In rows without a consensus `ns` is null.
    current_ns_consensus = current_md_consensus = nullptr;
    networkstatus_vote_free(ns);
  }
}

}  // namespace

namespace {

// A tunnelled request on the real loop: the far end of the linked pair
// answers as a directory server would, and closes.
TEST_F(LaunchTest, TunnelledRequestOnTheLoop)
{
  // Static so that the captureless lambdas can reach them, and therefore cleared below in case the
  // test is run more than once in a process.
  static std::string received;
  static std::vector<std::string> loaded;
  received.clear();
  loaded.clear();
  connection_hooks()->connection_edge_process_inbuf = [](edge_connection_t *edge, int) {
    connection_t *far = &edge->base_;
    // Collected across calls, because the request may arrive in several pieces.
    received += buf_text(far->inbuf);
    buf_clear(far->inbuf);
    // The blank line ends the request headers. The check of the mark keeps a further call from
    // answering a second time.
    if (received.find("\r\n\r\n") != std::string::npos && !far->marked_for_close) {
      const std::string body = "network-status-version 3\n";
      const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      connection_buf_add(response.data(), response.size(), far);
      // Flushes the answer before closing; a plain close could lose what is still queued. The
      // close also tells the client that the HTTP/1.0 answer is complete.
      connection_mark_and_flush(far);
    }
    return 0;
  };
  dirclient_hooks()->networkstatus_set_current_consensus = [](const char *text, const char *flavor,
                                                              unsigned, const char *) {
    loaded.push_back(std::string(flavor) + ": " + text);
    return 0;
  };
  // Goes into the same list, so a failure reported beside or instead of the loaded consensus
  // breaks the final comparison.
  dirclient_hooks()->networkstatus_consensus_download_failed = [](int, const char *) {
    loaded.push_back("failed");
  };
  // The stream here never had a real circuit, so its usual farewell is replaced by nothing.
  connection_hooks()->connection_ap_about_to_close = [](entry_connection_t *) {};

  directory_request_t *req = request(DIR_PURPOSE_FETCH_CONSENSUS, DIRIND_ONEHOP);
  directory_request_set_resource(req, "ns");
  directory_initiate_request(req);
  directory_request_free(req);
  ASSERT_EQ(launches.size(), 1u);
  // Runs until the directory connection is gone. The passes do not block and are limited to 1000,
  // so a stuck transfer fails the next check instead of hanging the test.
  for (int i = 0; i < 1000 && connection_get_by_type(CONN_TYPE_DIR); ++i)
    event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(connection_get_by_type(CONN_TYPE_DIR), nullptr);
  // The port in Host is the ORPort, as the request is tunnelled, and the list of authorities
  // before ".z" is empty because none are configured.
  EXPECT_EQ(received,
            "GET /zub/status-vote/current/consensus/.z HTTP/1.0\r\nHost: 127.0.0.5:9001\r\n"
            "Accept-Encoding: deflate, gzip, identity\r\n\r\n");
  EXPECT_EQ(loaded, std::vector<std::string>{"ns: network-status-version 3\n"});
}

}  // namespace

namespace {

// A bridge whose every address the reachable-address rules refuse gives a
// request with no port at all: refused with the launch's own warning.
TEST_F(LaunchTest, BridgeTheRulesRefuse)
{
  use_options("UseBridges 1\nUseMicrodescriptors 0\nReachableORAddresses reject *:*");
  // The rules are parsed in a step of their own after the options are set; without it the reject
  // line would have no effect.
  ASSERT_EQ(parse_reachable_addresses(), 0);
  // Static because the lambda below has no captures and yet has to return the node's address.
  static node_t node{};
  static routerinfo_t ri{};
  ri.addr = 0x7f000015;
  ri.or_port = 9201;
  memcpy(ri.cache_info.identity_digest, id_of('B').data(), DIGEST_LEN);
  node.ri = &ri;
  memcpy(node.identity, id_of('B').data(), DIGEST_LEN);
  static int guard_states = 0;
  guard_states = 0;
  dirclient_hooks()->guards_choose_dirguard = [](uint8_t, circuit_guard_state_t **state) {
    *state = zub_new_zero<circuit_guard_state_t>();
    ++guard_states;
    // The cast gives the lambda the return type of the hook. With `node_t *` deduced instead, it
    // would not convert to the hook's function pointer.
    return const_cast<const node_t *>(&node);
  };
  LogCapture logs;
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "microdesc",
                               0, DL_WANT_ANY_DIRSERVER);
  // Shows that the refusal came after a guard had been chosen, so the warning belongs to the
  // launch and not to the missing-bridge case.
  EXPECT_EQ(guard_states, 1);
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(logs.contains("Cannot make an outgoing begindir connection without a remote "
                            "ORPort."));
  use_options("");
  // The parsed rules are kept apart from the options, so they have to be parsed again; otherwise
  // later tests would still find each OR address refused.
  ASSERT_EQ(parse_reachable_addresses(), 0);
}

}  // namespace
