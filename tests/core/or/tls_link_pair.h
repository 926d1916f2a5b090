#pragma once
// Two ends of a real TLS link in one process and one event loop: an
// outgoing TLS channel from channel_tls_connect and the connection a raw
// loopback listening socket accepts for it, as the ORPort would.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <utility>

#include "core/mainloop/connection.h"
#include "core/mainloop/test_support.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "core/or/or_handshake_state.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/net/address.h"
#include "lib/tls/zubtls.h"
#include "support/hooks.h"
#include "scheduler_env.h"

// The registry frees connections without telling their channels: each OR
// connection and its channel forget each other first.
inline void unlink_or_connections_from_channels()
{
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (conn->type != CONN_TYPE_OR || !TO_OR_CONN(conn)->chan)
      continue;
    TO_OR_CONN(conn)->chan->conn = nullptr;
    TO_OR_CONN(conn)->chan = nullptr;
  }
}

struct TlsLinkPair : RegistryTest {
  // The responder's proof of identity is left out: these links are about
  // versions, addresses and cells, and the initiator checks no CERTS yet.
  HookRestore<or_handshake_hooks_t> restore_auth_{or_handshake_hooks()};
  void SetUp() override
  {
    RegistryTest::SetUp();
    or_handshake_hooks()->connection_or_send_certs_cell = [](or_connection_t *) { return 0; };
    or_handshake_hooks()->connection_or_send_auth_challenge_cell = [](or_connection_t *) {
      return 0;
    };
    SchedulerEnv::set_types({SCHEDULER_VANILLA});
    scheduler_init();
    signal(SIGPIPE, SIG_IGN);
    static crypto_pk_t *key = [] {
      crypto_pk_t *k = crypto_pk_new();
      EXPECT_EQ(crypto_pk_generate_key_with_bits(k, 1024), 0);
      return k;
    }();
    ASSERT_EQ(zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, key, key, 86400 * 7), 0);
    sockaddr_in sin;
    make_loopback_listener(&listen_fd, &sin);
    ASSERT_EQ(set_socket_nonblocking(listen_fd), 0);
    port = ntohs(sin.sin_port);
    zub_addr_from_ipv4n(&loopback, htonl(INADDR_LOOPBACK));
  }
  void TearDown() override
  {
    unlink_or_connections_from_channels();
    RegistryTest::TearDown();
    channel_tls_free_all();
    channel_free_all();
    scheduler_free_all();
    SchedulerEnv::set_types({});
    connection_or_clear_connect_failure_map();
    clear_broken_connection_map(0);
    if (listen_fd >= 0)
      close(listen_fd);
    zub_tls_free_all();
  }
  // An outgoing channel toward the listening socket; `digest` null: no
  // identity in mind.
  channel_t *connect(const char *digest = nullptr)
  {
    static const char zero[DIGEST_LEN] = {0};
    return channel_tls_connect(&loopback, port, digest ? digest : zero, nullptr);
  }
  // The connection accepted for it, with its TLS handshake started as the
  // ORPort starts it; null when nothing arrived.
  or_connection_t *accept_peer()
  {
    int fd = -1;
    run_until([&] { return fd >= 0 || (fd = accept(listen_fd, nullptr, nullptr)) >= 0; });
    if (fd < 0)
      return nullptr;
    EXPECT_EQ(set_socket_nonblocking(fd), 0);
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
    conn->s = fd;
    zub_take_socket_ownership(fd);
    conn->addr = loopback;
    conn->port = 40000;
    conn->address = zub_strdup("127.0.0.1");
    connection_add(conn);
    connection_start_reading(conn);
    if (connection_tls_start_handshake(TO_OR_CONN(conn), 1) < 0)
      connection_or_close_for_error(TO_OR_CONN(conn), 0);
    return TO_OR_CONN(conn);
  }
  // Both ends connected and agreed on a link protocol version.
  bool agreed(or_connection_t *a, or_connection_t *b)
  {
    return run_until([&] { return a->link_proto && b->link_proto; });
  }
  // Both ends OPEN over the real handshake, the initiator taking the
  // responder as proved before it reads its cells (what checking CERTS
  // would do); the pair's connections, or nulls when it did not open.
  std::pair<or_connection_t *, or_connection_t *> open_pair()
  {
    HookRestore<connection_hooks_t> restore(connection_hooks());
    connection_hooks()->connection_or_process_inbuf = [](or_connection_t *c) {
      if (c->is_outgoing && c->handshake_state)
        c->handshake_state->authenticated = 1;
      return connection_or_process_inbuf(c);
    };
    channel_t *out = connect();
    if (!out)
      return {};
    or_connection_t *client = channel_tls_from_base(out)->conn;
    or_connection_t *server = accept_peer();
    if (!server || !run_until([&] {
          return client->base_.state == OR_CONN_STATE_OPEN &&
                 server->base_.state == OR_CONN_STATE_OPEN;
        }))
      return {};
    return {client, server};
  }
  int listen_fd = -1;
  uint16_t port = 0;
  zub_addr_t loopback;
};
