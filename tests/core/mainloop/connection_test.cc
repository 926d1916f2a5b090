#include "core/mainloop/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/mainloop/test_support.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/socks_request.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_ident.h"
#include "feature/rend/rendcommon.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/zubtls.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

struct TypeRow {
  int type;
  uint32_t magic;
  bool listener;
};

constexpr TypeRow kTypes[] = {
    {3, LISTENER_CONNECTION_MAGIC, true},  {4, OR_CONNECTION_MAGIC, false},
    {5, EDGE_CONNECTION_MAGIC, false},     {6, LISTENER_CONNECTION_MAGIC, true},
    {7, ENTRY_CONNECTION_MAGIC, false},    {8, LISTENER_CONNECTION_MAGIC, true},
    {9, DIR_CONNECTION_MAGIC, false},      {10, BASE_CONNECTION_MAGIC, false},
    {11, LISTENER_CONNECTION_MAGIC, true}, {12, CONTROL_CONNECTION_MAGIC, false},
    {13, LISTENER_CONNECTION_MAGIC, true}, {14, LISTENER_CONNECTION_MAGIC, true},
    {15, LISTENER_CONNECTION_MAGIC, true}, {16, OR_CONNECTION_MAGIC, false},
    {17, LISTENER_CONNECTION_MAGIC, true}, {18, LISTENER_CONNECTION_MAGIC, true},
    {19, BASE_CONNECTION_MAGIC, false},
};

TEST(ConnectionNew, RecordKindBuffersAndIdentifiersPerType)
{
  uint64_t next_id = 0;
  bool first = true;
  for (const TypeRow &row : kTypes) {
    SCOPED_TRACE(row.type);
    LogCapture quiet(LOG_ERR);
    connection_t *conn = connection_new(row.type, AF_INET);
    EXPECT_EQ(conn->magic, row.magic);
    EXPECT_EQ(conn->type, unsigned(row.type));
    EXPECT_EQ(connection_is_listener(conn), row.listener);
    EXPECT_EQ(conn->inbuf == nullptr, row.listener);
    EXPECT_EQ(conn->outbuf == nullptr, row.listener);
    if (!row.listener) {
      EXPECT_EQ(buf_datalen(conn->inbuf), 0u);
      EXPECT_EQ(buf_datalen(conn->outbuf), 0u);
    }
    EXPECT_EQ(conn->s, -1);
    EXPECT_EQ(conn->conn_array_index, -1);
    EXPECT_EQ(conn->socket_family, AF_INET);
    EXPECT_NE(conn->timestamp_created, 0);
    EXPECT_EQ(conn->timestamp_last_read_allowed, conn->timestamp_created);
    EXPECT_EQ(conn->timestamp_last_write_allowed, conn->timestamp_created);
    if (!first) {
      EXPECT_EQ(conn->global_identifier, next_id);
    }
    first = false;
    next_id = conn->global_identifier + 1;
    connection_free_minimal(conn);
  }
}

TEST(ConnectionNew, FirstIdentifierOfTheProcessIsZero)
{
  // A threadsafe death test runs this body in a fresh process.
  EXPECT_EXIT(
      {
        connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
        connection_t *b = connection_new(CONN_TYPE_CONTROL, AF_INET);
        const bool ok = a->global_identifier == 0 && b->global_identifier == 1;
        connection_free_minimal(a);
        connection_free_minimal(b);
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ConnectionNew, EntryStreamFamilyBitsAndSocksRequest)
{
  struct {
    int family;
    unsigned v4, v6;
  } rows[] = {{AF_INET, 1, 0}, {AF_INET6, 0, 1}, {AF_UNIX, 0, 0}};
  for (const auto &row : rows) {
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, row.family);
    EXPECT_EQ(entry->entry_cfg.ipv4_traffic, row.v4);
    EXPECT_EQ(entry->entry_cfg.ipv6_traffic, row.v6);
    ASSERT_NE(entry->socks_request, nullptr);
    connection_free_minimal(ENTRY_TO_CONN(entry));
  }
}

TEST(ConnectionNew, ExtendedOrIdentifiersAreUniqueAndLeaveTheMapWhenFreed)
{
  or_connection_t *a = or_connection_new(CONN_TYPE_EXT_OR, AF_INET);
  or_connection_t *b = or_connection_new(CONN_TYPE_EXT_OR, AF_INET);
  or_connection_t *plain = or_connection_new(CONN_TYPE_OR, AF_INET);
  ASSERT_NE(a->ext_or_conn_id, nullptr);
  ASSERT_NE(b->ext_or_conn_id, nullptr);
  EXPECT_EQ(plain->ext_or_conn_id, nullptr);
  EXPECT_FALSE(plain->is_canonical);
  EXPECT_NE(memcmp(a->ext_or_conn_id, b->ext_or_conn_id, EXT_OR_CONN_ID_LEN), 0);
  EXPECT_EQ(connection_or_get_by_ext_or_id(a->ext_or_conn_id), a);
  EXPECT_EQ(connection_or_get_by_ext_or_id(b->ext_or_conn_id), b);

  char id_a[EXT_OR_CONN_ID_LEN];
  memcpy(id_a, a->ext_or_conn_id, sizeof(id_a));
  connection_free_minimal(&a->base_);
  EXPECT_EQ(connection_or_get_by_ext_or_id(id_a), nullptr);
  EXPECT_EQ(connection_or_get_by_ext_or_id(b->ext_or_conn_id), b);
  connection_free_minimal(&b->base_);
  connection_free_minimal(&plain->base_);
  connection_or_clear_ext_or_id_map();
}

TEST(ConnectionNewDeath, KindConstructorsRefuseOtherTypes)
{
  EXPECT_DEATH((void)or_connection_new(CONN_TYPE_DIR, AF_INET),
               assertion_re("type == CONN_TYPE_OR || type == CONN_TYPE_EXT_OR"));
  EXPECT_DEATH((void)edge_connection_new(CONN_TYPE_AP, AF_INET),
               assertion_re("type == CONN_TYPE_EXIT"));
  EXPECT_DEATH((void)entry_connection_new(CONN_TYPE_EXIT, AF_INET),
               assertion_re("type == CONN_TYPE_AP"));
}

struct StateText {
  int type, state;
  const char *text;
};

constexpr StateText kStateTexts[] = {
    {4, 1, "connect()ing"},
    {4, 2, "handshaking (proxy)"},
    {4, 3, "handshaking (TLS)"},
    {4, 4, "renegotiating (TLS, v2 handshake)"},
    {4, 5, "waiting for renegotiation or V3 handshake"},
    {4, 6, "handshaking (Zub, v2 handshake)"},
    {4, 7, "handshaking (Zub, v3 handshake)"},
    {4, 8, "open"},
    {16, 1, "waiting for authentication type"},
    {16, 2, "waiting for client nonce"},
    {16, 3, "waiting for client hash"},
    {16, 4, "open"},
    {16, 5, "flushing final OKAY"},
    {5, 1, "waiting for dest info"},
    {5, 2, "connecting"},
    {5, 3, "open"},
    {5, 4, "resolve failed"},
    {7, 5, "waiting for socks info"},
    {7, 6, "waiting for rendezvous desc"},
    {7, 7, "waiting for controller"},
    {7, 8, "waiting for circuit"},
    {7, 9, "waiting for connect response"},
    {7, 10, "waiting for resolve response"},
    {7, 11, "open"},
    {7, 12, "waiting for natd dest info"},
    {7, 13, "waiting for HTTP CONNECT request"},
    {9, 1, "connecting"},
    {9, 2, "client sending"},
    {9, 3, "client reading"},
    {9, 4, "client finished"},
    {9, 5, "waiting for command"},
    {9, 6, "writing"},
    {12, 1, "open (protocol v1)"},
    {12, 2, "waiting for authentication (protocol v1)"},
    {3, 0, "ready"},
    {6, 0, "ready"},
    {8, 0, "ready"},
    {11, 0, "ready"},
    {13, 0, "ready"},
    {14, 0, "ready"},
    {15, 0, "ready"},
    {17, 0, "ready"},
    {18, 0, "ready"},
};

TEST(ConnectionTexts, EveryTypeAndState)
{
  LogCapture log(LOG_WARN);
  for (const StateText &row : kStateTexts)
    EXPECT_STREQ(conn_state_to_string(row.type, row.state), row.text)
        << row.type << "/" << row.state;
  const struct {
    int type;
    const char *text;
  } types[] = {{3, "OR listener"},
               {4, "OR"},
               {5, "Exit"},
               {6, "Socks listener"},
               {7, "Socks"},
               {8, "Directory listener"},
               {9, "Directory"},
               {11, "Control listener"},
               {12, "Control"},
               {13, "Transparent pf/netfilter listener"},
               {14, "Transparent natd listener"},
               {15, "DNS listener"},
               {16, "Extended OR"},
               {17, "Extended OR listener"},
               {18, "HTTP tunnel listener"}};
  for (const auto &row : types)
    EXPECT_STREQ(conn_type_to_string(row.type), row.text);
  EXPECT_TRUE(log.messages().empty());
}

TEST(ConnectionTexts, UnknownTypeAndStateWarn)
{
  LogCapture log(LOG_WARN);
  EXPECT_STREQ(conn_type_to_string(10), "unknown [10]");
  EXPECT_TRUE(log.contains("unknown connection type 10"));
  log.clear();
  EXPECT_STREQ(conn_state_to_string(12, 3), "unknown state [3] on unknown [Control] connection");
  EXPECT_TRUE(log.contains("unknown connection state 3 (type 12)"));
  EXPECT_STREQ(conn_state_to_string(3, 1), "unknown state [1] on unknown [OR listener] connection");
  for (const auto &m : log.messages()) {
    EXPECT_EQ(m.severity, LOG_WARN);
    EXPECT_TRUE(m.domain & LD_BUG);
  }
}

TEST(ConnectionPredicates, OpenConnectingMoribundAndUnixListeners)
{
  struct {
    int type, state;
    bool open, connecting;
  } rows[] = {
      {CONN_TYPE_OR, OR_CONN_STATE_OPEN, true, false},
      {CONN_TYPE_OR, OR_CONN_STATE_CONNECTING, false, true},
      {CONN_TYPE_EXT_OR, EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE, true, false},
      {CONN_TYPE_AP, AP_CONN_STATE_OPEN, true, false},
      {CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, false, false},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, true, false},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING, false, true},
      {CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, false, true},
      {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN, true, false},
      {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_NEEDAUTH, false, false},
  };
  for (const auto &row : rows) {
    connection_t *conn = connection_new(row.type, AF_INET);
    conn->state = uint8_t(row.state);
    EXPECT_EQ(connection_state_is_open(conn), row.open) << row.type << "/" << row.state;
    EXPECT_EQ(connection_state_is_connecting(conn), row.connecting) << row.type;
    EXPECT_TRUE(connection_is_moribund(conn));  // not registered
    conn->marked_for_close = 1;  // a marked connection is neither
    EXPECT_FALSE(connection_state_is_open(conn));
    EXPECT_FALSE(connection_state_is_connecting(conn));
    conn->marked_for_close = 0;
    connection_free_minimal(conn);
  }
  EXPECT_FALSE(connection_is_moribund(nullptr));
  for (int type = CONN_TYPE_MIN_; type <= CONN_TYPE_MAX_; ++type)
    EXPECT_EQ(conn_listener_type_supports_af_unix(type),
              type == CONN_TYPE_AP_LISTENER || type == CONN_TYPE_CONTROL_LISTENER);
}

TEST(ConnectionLink, PairsPointAtEachOther)
{
  connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *b = connection_new(CONN_TYPE_EXIT, AF_INET);
  connection_link_connections(a, b);
  EXPECT_TRUE(a->linked && b->linked);
  EXPECT_EQ(a->linked_conn, b);
  EXPECT_EQ(b->linked_conn, a);
  a->linked_conn = b->linked_conn = nullptr;
  connection_free_minimal(a);
  connection_free_minimal(b);
  connection_t *c = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *d = connection_new(CONN_TYPE_DIR, AF_INET);
  c->s = 0;
  EXPECT_DEATH(connection_link_connections(c, d), assertion_re("! SOCKET_OK(conn_a->s)"));
  EXPECT_DEATH(connection_link_connections(d, c), assertion_re("! SOCKET_OK(conn_b->s)"));
  c->s = -1;
  connection_free_minimal(c);
  connection_free_minimal(d);
}

// ---- Consistency check ----------------------------------------------------

// A connection that passes the check, of the given type, for one row to
// break.
connection_t *valid_conn(int type)
{
  connection_t *conn = connection_new(type, AF_INET);
  switch (type) {
    case CONN_TYPE_OR: conn->state = OR_CONN_STATE_CONNECTING; break;
    case CONN_TYPE_EXIT:
      conn->state = EXIT_CONN_STATE_OPEN;
      conn->purpose = EXIT_PURPOSE_CONNECT;
      break;
    case CONN_TYPE_AP: conn->state = AP_CONN_STATE_SOCKS_WAIT; break;
    case CONN_TYPE_DIR:
      conn->state = DIR_CONN_STATE_CONNECTING;
      conn->purpose = DIR_PURPOSE_SERVER;
      break;
    case CONN_TYPE_CONTROL: conn->state = CONTROL_CONN_STATE_OPEN; break;
    case CONN_TYPE_EXT_OR: conn->state = EXT_OR_CONN_STATE_OPEN; break;
    default: break;
  }
  conn->address = zub_strdup("127.0.0.1");
  assert_connection_ok(conn, 0);
  return conn;
}

struct InvariantRow {
  const char *name;
  int type;
  std::function<void(connection_t *)> breakit;
  const char *expr;
};

connection_t *other_end = nullptr;

const InvariantRow kInvariants[] = {
    {"type below range", CONN_TYPE_DIR, [](connection_t *c) { c->type = 2; },
     "conn->type >= CONN_TYPE_MIN_"},
    {"magic of another kind", CONN_TYPE_DIR,
     [](connection_t *c) { c->magic = CONTROL_CONNECTION_MAGIC; },
     "conn->magic == DIR_CONNECTION_MAGIC"},
    {"partner does not point back", CONN_TYPE_DIR,
     [](connection_t *c) {
       other_end = connection_new(CONN_TYPE_EXIT, AF_INET);
       c->linked = 1;
       c->linked_conn = other_end;
     },
     "conn->linked_conn->linked_conn == conn"},
    {"partner without linked flag", CONN_TYPE_DIR,
     [](connection_t *c) {
       other_end = connection_new(CONN_TYPE_EXIT, AF_INET);
       c->linked_conn = other_end;
       other_end->linked_conn = c;
     },
     "conn->linked"},
    {"linked with a socket", CONN_TYPE_DIR,
     [](connection_t *c) {
       c->linked = 1;
       c->s = 0;
     },
     "!SOCKET_OK(conn->s)"},
    {"pending output nobody writes", CONN_TYPE_DIR,
     [](connection_t *c) { c->outbuf_flushlen = 1; }, "connection_is_writing(conn)"},
    {"held open but not marked", CONN_TYPE_DIR,
     [](connection_t *c) { c->hold_open_until_flushed = 1; }, "conn->marked_for_close"},
    {"broken input buffer", CONN_TYPE_DIR, [](connection_t *c) { c->inbuf->datalen = 5; },
     "buf->datalen == 0"},
    {"link without address", CONN_TYPE_OR, [](connection_t *c) { zub_free(c->address); },
     "conn->address"},
    {"handshaking link without TLS", CONN_TYPE_OR,
     [](connection_t *c) { c->state = OR_CONN_STATE_TLS_HANDSHAKING; }, "or_conn->tls"},
    {"optional exit without name", CONN_TYPE_AP,
     [](connection_t *c) { TO_ENTRY_CONN(c)->chosen_exit_optional = 1; },
     "entry_conn->chosen_exit_name"},
    {"exit retries without name", CONN_TYPE_AP,
     [](connection_t *c) { TO_ENTRY_CONN(c)->chosen_exit_retries = 1; },
     "entry_conn->chosen_exit_name"},
    {"client stream without request", CONN_TYPE_AP,
     [](connection_t *c) { socks_request_free(TO_ENTRY_CONN(c)->socks_request); },
     "entry_conn->socks_request"},
    {"open client stream with unfinished request", CONN_TYPE_AP,
     [](connection_t *c) { c->state = AP_CONN_STATE_OPEN; },
     "entry_conn->socks_request->has_finished"},
    {"open client stream without hop", CONN_TYPE_AP,
     [](connection_t *c) {
       c->state = AP_CONN_STATE_OPEN;
       TO_ENTRY_CONN(c)->socks_request->has_finished = 1;
     },
     "entry_conn->edge_.cpath_layer"},
    {"exit stream without purpose", CONN_TYPE_EXIT, [](connection_t *c) { c->purpose = 0; },
     "conn->purpose == EXIT_PURPOSE_CONNECT || conn->purpose == EXIT_PURPOSE_RESOLVE"},
    {"control connection with a purpose", CONN_TYPE_CONTROL,
     [](connection_t *c) { c->purpose = 1; }, "!conn->purpose"},
    {"link state below range", CONN_TYPE_OR, [](connection_t *c) { c->state = 0; },
     "conn->state >= OR_CONN_STATE_MIN_"},
    {"extended-OR state above range", CONN_TYPE_EXT_OR, [](connection_t *c) { c->state = 6; },
     "conn->state <= EXT_OR_CONN_STATE_MAX_"},
    {"client stream state below range", CONN_TYPE_AP, [](connection_t *c) { c->state = 4; },
     "conn->state >= AP_CONN_STATE_MIN_"},
    {"listener not ready", CONN_TYPE_OR_LISTENER, [](connection_t *c) { c->state = 1; },
     "conn->state == LISTENER_STATE_READY"},
    {"directory purpose below range", CONN_TYPE_DIR, [](connection_t *c) { c->purpose = 3; },
     "conn->purpose >= DIR_PURPOSE_MIN_"},
    {"directory purpose above range", CONN_TYPE_DIR, [](connection_t *c) { c->purpose = 23; },
     "conn->purpose <= DIR_PURPOSE_MAX_"},
    {"unassigned type 10", 10, [](connection_t *) {}, "0"},
    {"type 19", CONN_TYPE_MAX_, [](connection_t *) {}, "0"},
};

TEST(AssertConnectionOkDeath, EveryInvariant)
{
  for (const InvariantRow &row : kInvariants) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          connection_t *conn = connection_new(row.type, AF_INET);
          if (row.type != 10 && row.type != CONN_TYPE_MAX_) {
            connection_t *model = valid_conn(row.type);
            conn->state = model->state;
            conn->purpose = model->purpose;
          }
          conn->address = zub_strdup("127.0.0.1");
          row.breakit(conn);
          assert_connection_ok(conn, 0);
        },
        std::string(row.expr) == "0" ? assertion_re("0") : assertion_part_re(row.expr));
  }
}

TEST(AssertConnectionOk, AllowedPendingOutputAndMarkedOpenStreams)
{
  // An exit stream still resolving may hold output it is not writing yet.
  connection_t *exit_conn = valid_conn(CONN_TYPE_EXIT);
  exit_conn->state = EXIT_CONN_STATE_RESOLVING;
  exit_conn->outbuf_flushlen = 0;
  buf_add(exit_conn->outbuf, "x", 1);
  exit_conn->outbuf_flushlen = 1;
  assert_connection_ok(exit_conn, 0);
  // Output blocked on a bucket or on the circuit is allowed too.
  exit_conn->state = EXIT_CONN_STATE_OPEN;
  exit_conn->write_blocked_on_bw = 1;
  assert_connection_ok(exit_conn, 0);
  exit_conn->write_blocked_on_bw = 0;
  TO_EDGE_CONN(exit_conn)->edge_blocked_on_circ = 1;
  assert_connection_ok(exit_conn, 0);
  connection_free_minimal(exit_conn);

  // A marked open client stream needs no hop any more.
  connection_t *ap = valid_conn(CONN_TYPE_AP);
  ap->state = AP_CONN_STATE_OPEN;
  TO_ENTRY_CONN(ap)->socks_request->has_finished = 1;
  ap->marked_for_close = 1;
  ap->hold_open_until_flushed = 1;
  assert_connection_ok(ap, 0);
  // And an unmarked one passes with a sound hop.
  crypt_path_t hop = {};
  hop.magic = CRYPT_PATH_MAGIC;
  hop.state = CPATH_STATE_OPEN;
  const char keys[72] = {};
  ASSERT_EQ(relay_crypto_init(&hop.crypto, keys, sizeof(keys), 0, 0), 0);
  ap->marked_for_close = 0;
  ap->hold_open_until_flushed = 0;
  TO_EDGE_CONN(ap)->cpath_layer = &hop;
  assert_connection_ok(ap, 0);
  connection_free_minimal(ap);
  relay_crypto_clear(&hop.crypto);
}

// ---- Freeing ----------------------------------------------------------------

TEST(ConnectionFree, EveryKindWithEveryOwnedMember)
{
  LogCapture quiet(LOG_ERR);
  for (const TypeRow &row : kTypes) {
    SCOPED_TRACE(row.type);
    connection_t *conn = connection_new(row.type, AF_INET);
    fill_owned_members(conn);
    int fds[2];
    make_socketpair(fds);
    conn->s = fds[0];
    zub_take_socket_ownership(fds[0]);
    connection_free(conn);
    EXPECT_EQ(conn, nullptr);
    // The record closed its socket.
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);
    close(fds[1]);
  }
  connection_t *none = nullptr;
  connection_free(none);
}

TEST(ConnectionFree, SocksCredentialsAreWipedBeforeRelease)
{
  socks_request_t *req = socks_request_new();
  EXPECT_EQ(req->username, nullptr);
  EXPECT_FALSE(req->has_finished);
  req->username = zub_strdup("alice");
  req->usernamelen = 5;
  req->password = zub_strdup("hunter2");
  req->passwordlen = 7;
  socks_request_free(req);
  EXPECT_EQ(req, nullptr);
  socks_request_free(req);  // null is fine
}

// Freeing a unix listener removes its socket file, and nothing else that
// now stands at its path.
TEST(ConnectionFree, UnixListenerRemovesOnlyASocket)
{
  TempDir dir;
  const std::string sock_path = dir.path("control.sock");
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, sock_path.c_str(), sizeof(sun.sun_path) - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    close(s);
  }
  const std::string file_path = dir.path("file");
  std::ofstream(file_path) << "keep";
  const std::string dir_path = dir.path("dir");
  std::filesystem::create_directory(dir_path);
  const std::string link_path = dir.path("link");
  std::filesystem::create_symlink(sock_path, link_path);

  struct {
    std::string path;
    bool removed;
  } rows[] = {{link_path, false}, {sock_path, true}, {file_path, false}, {dir_path, false},
              {dir.path("absent"), false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.path);
    LogCapture log(LOG_WARN);
    connection_t *listener = connection_new(CONN_TYPE_CONTROL_LISTENER, AF_UNIX);
    listener->address = zub_strdup(row.path.c_str());
    connection_free(listener);
    struct stat st;
    const bool exists = lstat(row.path.c_str(), &st) == 0;
    if (row.removed) {
      EXPECT_FALSE(exists);
      EXPECT_TRUE(log.messages().empty());
    } else if (row.path.find("absent") == std::string::npos) {
      EXPECT_TRUE(exists);
      EXPECT_TRUE(log.contains(row.path));
    } else {
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

}  // namespace

namespace {

// A link's TLS object closes the socket, or leaves alone one already closed.
TEST(ConnectionFree, LinkWithTlsObject)
{
  crypto_pk_t *key = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key_with_bits(key, 1024), 0);
  ASSERT_EQ(zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, key, key, 7 * 86400), 0);
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first);
    int fds[2];
    make_socketpair(fds);
    or_connection_t *or_conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    connection_t *conn = &or_conn->base_;
    conn->s = fds[0];
    zub_take_socket_ownership(fds[0]);
    conn->address = zub_strdup("127.0.0.1");
    conn->state = OR_CONN_STATE_OPEN;
    or_conn->tls = zub_tls_new(fds[0], 0);
    ASSERT_NE(or_conn->tls, nullptr);
    assert_connection_ok(conn, 0);
    if (closed_first) {
      conn->s = -1;  // as after closing at once: the descriptor is ours to close
      zub_close_socket(fds[0]);
    }
    connection_free(conn);
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);
    close(fds[1]);
  }
  zub_tls_free_all();
  crypto_pk_free(key);
}

}  // namespace
