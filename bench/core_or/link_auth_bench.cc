// Link authentication: one AUTHENTICATE cell made by a relay initiator and
// checked by the responder (method 3), beside what it cannot do without:
// an Ed25519 signature and its check over the 288-byte body, the two
// keying-material exports and the SHA-256 digests the body binds.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/cell.h"
#include "core/or/channeltls.h"
#include "core/or/channeltls_auth.h"
#include "core/or/channeltls_auth_internal.h"
#include "core/or/connection_or.h"
#include "core/or/or_handshake_state.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/log/log.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_st.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"
#include "support/bench_link_auth.h"

namespace {

// Both ends of one TLS session in this process with a relay's keys, each
// holding the other's certificates as its CERTS cell would have brought.
struct Link {
  zub_bench::RelayKeys keys;
  zub_tls_t *server = nullptr, *client = nullptr;
  or_connection_t *initiator = nullptr, *responder = nullptr;
  channel_tls_t responder_chan = {};

  Link()
  {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) < 0)
      abort();
    for (int s : fd)
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    server = zub_tls_new(fd[0], 1);
    client = zub_tls_new(fd[1], 0);
    int rs = ZUB_TLS_WANT_READ, rc = ZUB_TLS_WANT_READ;
    for (int round = 0; round < 100 && (rs != ZUB_TLS_DONE || rc != ZUB_TLS_DONE); ++round) {
      if (rc != ZUB_TLS_DONE)
        rc = zub_tls_handshake(client);
      if (rs != ZUB_TLS_DONE)
        rs = zub_tls_handshake(server);
    }
    if (rs != ZUB_TLS_DONE || rc != ZUB_TLS_DONE)
      abort();
    initiator = end(client, 1);
    responder = end(server, 0);
    responder_chan.conn = responder;
    responder_chan.base_.magic = TLS_CHAN_MAGIC;
    responder_chan.base_.is_incoming = 1;
    const zub_x509_cert_t *link = nullptr, *id = nullptr, *auth = nullptr;
    if (zub_tls_get_my_certs(1, &link, &id) < 0 || zub_tls_get_my_certs(0, &auth, nullptr) < 0)
      abort();
    for (or_connection_t *c : {initiator, responder}) {
      or_handshake_certs_t *certs = c->handshake_state->certs;
      certs->id_cert = zub_x509_cert_dup(id);
      certs->ed_id_sign = zub_cert_dup(get_master_signing_key_cert());
    }
    responder->handshake_state->certs->ed_sign_auth = zub_cert_dup(get_current_auth_key_cert());
    responder->handshake_state->received_certs_cell = 1;
  }
  static or_connection_t *end(zub_tls_t *tls, int started_here)
  {
    or_connection_t *c = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
    c->base_.address = zub_strdup("127.0.0.1");
    c->tls = tls;
    c->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    c->link_proto = 5;
    c->wide_circ_ids = 1;
    if (connection_init_or_handshake_state(c, started_here) < 0)
      abort();
    return c;
  }
};

Link &link()
{
  static Link l;
  return l;
}

void BM_authenticate(benchmark::State &state)
{
  Link &l = link();
  or_handshake_state_t *hs = l.responder->handshake_state;
  for (auto _ : state) {
    var_cell_t *cell = connection_or_compute_authenticate_cell_body(
        l.initiator, AUTHTYPE_ED25519_SHA256_RFC5705, zub_tls_get_my_client_auth_key(),
        get_current_auth_keypair(), 0);
    channel_tls_process_authenticate_cell(cell, &l.responder_chan);
    if (!hs->authenticated || l.responder->base_.marked_for_close)
      abort();
    hs->received_authenticate = hs->authenticated = hs->authenticated_rsa =
        hs->authenticated_ed25519 = 0;
    hs->digest_received_data = 1;
    var_cell_free(cell);
  }
}
BENCHMARK(BM_authenticate)->Name("authenticate/make+check");

void BM_authenticate_ops(benchmark::State &state)
{
  Link &l = link();
  for (auto _ : state)
    zub_bench::link_auth_ops(l.client, l.server);
}
BENCHMARK(BM_authenticate_ops)->Name("authenticate/ed25519_sign+verify+2x_export+sha256");

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(
      argc, argv,
      {{"authenticate/make+check", "authenticate/ed25519_sign+verify+2x_export+sha256"}});
}
