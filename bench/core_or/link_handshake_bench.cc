// A whole link handshake between two of our own TLS channels through the
// real loop: an outgoing channel connects to a loopback listener, the
// accepted connection starts its TLS handshake as the ORPort does, and both
// ends go through VERSIONS, CERTS, AUTH_CHALLENGE, AUTHENTICATE (the
// initiator is a relay) and NETINFO until both are open. Beside it, the
// bare TLS handshake between the same contexts over the same kind of
// connection, alone and with the crypto link authentication adds to it.
#include <event2/event.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "core/or/or_handshake_state.h"
#include "core/or/scheduler.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"
#include "support/bench_link_auth.h"

namespace {

// Loop passes (none of them waits) before a handshake counts as stuck.
constexpr int kMaxPasses = 1000000;

// One relay's keys, an event loop with its scheduler, and a loopback
// listening socket, for the whole run.
struct Relay {
  std::optional<zub_bench::RelayKeys> keys;  // after the crypto library's start
  int listen_fd = -1;
  zub_addr_t loopback;
  sockaddr_in sin = {};

  Relay()
  {
    signal(SIGPIPE, SIG_IGN);
    if (crypto_global_init(0, nullptr, nullptr) < 0)
      abort();
    keys.emplace();
    or_options_t *o = get_options_mutable();
    o->SchedulerTypes_ = smartlist_new();
    int *vanilla = zub_new_zero<int>();
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(o->SchedulerTypes_, vanilla);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    scheduler_init();

    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) ||
        listen(listen_fd, 16) || getsockname(listen_fd, reinterpret_cast<sockaddr *>(&sin), &len) ||
        set_socket_nonblocking(listen_fd))
      abort();
    zub_addr_from_ipv4n(&loopback, htonl(INADDR_LOOPBACK));
  }
  ~Relay() { close(listen_fd); }

  // The next connection the listener has, waiting for it to arrive.
  int accept_one() const
  {
    for (int i = 0; i < kMaxPasses; ++i) {
      const int fd = accept(listen_fd, nullptr, nullptr);
      if (fd >= 0) {
        if (set_socket_nonblocking(fd))
          abort();
        return fd;
      }
    }
    abort();
  }
};

Relay &relay()
{
  static Relay r;
  return r;
}

void run_once()
{
  event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK);
}

bool is_open(const or_connection_t *c)
{
  return c->base_.state == OR_CONN_STATE_OPEN && c->chan &&
         channel_tls_to_base(c->chan)->state == CHANNEL_STATE_OPEN;
}

void BM_link_handshake(benchmark::State &state)
{
  Relay &r = relay();
  static const char no_id[DIGEST_LEN] = {0};
  for (auto _ : state) {
    channel_t *out = channel_tls_connect(&r.loopback, ntohs(r.sin.sin_port), no_id, nullptr);
    if (!out)
      abort();
    or_connection_t *client = channel_tls_from_base(out)->conn;
    // The ORPort's accept, in the listener's words.
    const int fd = r.accept_one();
    connection_t *base = connection_new(CONN_TYPE_OR, AF_INET);
    base->s = fd;
    zub_take_socket_ownership(fd);
    base->addr = r.loopback;
    base->port = 40000;
    base->address = zub_strdup("127.0.0.1");
    connection_add(base);
    connection_start_reading(base);
    or_connection_t *server = TO_OR_CONN(base);
    if (connection_tls_start_handshake(server, 1) < 0)
      abort();
    int passes = 0;
    while (!(is_open(client) && is_open(server))) {
      if (++passes > kMaxPasses || client->base_.marked_for_close || server->base_.marked_for_close)
        abort();
      run_once();
    }
    // Each end proved the relay's Ed25519 identity to the other.
    for (or_connection_t *c : {client, server})
      if (memcmp(&channel_tls_to_base(c->chan)->ed25519_identity, get_master_identity_key(),
                 sizeof(ed25519_public_key_t)))
        abort();
    state.PauseTiming();
    for (or_connection_t *c : {client, server})
      channel_mark_for_close(channel_tls_to_base(c->chan));
    for (int i = 0; i < 4; ++i)
      run_once();
    close_closeable_connections();
    channel_run_cleanup();
    if (smartlist_len(get_connection_array()) != 0)
      abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_link_handshake)->Name("link_handshake/connect+tls+versions+certs+auth+netinfo");

// A TLS handshake to the same listener from the same contexts; with
// `auth_ops`, the two keying-material exports, digests and Ed25519
// signature and check that link authentication adds.
void tls_handshakes(benchmark::State &state, bool auth_ops)
{
  Relay &r = relay();
  for (auto _ : state) {
    const int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cfd < 0 || set_socket_nonblocking(cfd))
      abort();
    if (connect(cfd, reinterpret_cast<const sockaddr *>(&r.sin), sizeof(r.sin)) < 0 &&
        errno != EINPROGRESS)
      abort();
    const int sfd = r.accept_one();
    zub_tls_t *server = zub_tls_new(sfd, 1), *client = zub_tls_new(cfd, 0);
    int rs = ZUB_TLS_WANT_READ, rc = ZUB_TLS_WANT_READ;
    for (int i = 0; rs != ZUB_TLS_DONE || rc != ZUB_TLS_DONE; ++i) {
      if (rc != ZUB_TLS_DONE)
        rc = zub_tls_handshake(client);
      if (rs != ZUB_TLS_DONE)
        rs = zub_tls_handshake(server);
      if (i > kMaxPasses || (rc < 0 && rc != ZUB_TLS_WANT_READ && rc != ZUB_TLS_WANT_WRITE) ||
          (rs < 0 && rs != ZUB_TLS_WANT_READ && rs != ZUB_TLS_WANT_WRITE))
        abort();
    }
    if (auth_ops)
      zub_bench::link_auth_ops(client, server);
    state.PauseTiming();
    zub_tls_free(client);
    zub_tls_free(server);
    close(cfd);
    close(sfd);
    state.ResumeTiming();
  }
}

void BM_tls_handshake(benchmark::State &state)
{
  tls_handshakes(state, false);
}
BENCHMARK(BM_tls_handshake)->Name("link_handshake/connect+bare_tls");

void BM_tls_handshake_auth_ops(benchmark::State &state)
{
  tls_handshakes(state, true);
}
BENCHMARK(BM_tls_handshake_auth_ops)
    ->Name("link_handshake/connect+bare_tls+ed25519_sign+verify+2x_export+sha256");

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"link_handshake/connect+tls+versions+certs+auth+netinfo", "link_handshake/connect+bare_tls"},
       {"link_handshake/connect+tls+versions+certs+auth+netinfo",
        "link_handshake/connect+bare_tls+ed25519_sign+verify+2x_export+sha256"}});
}
