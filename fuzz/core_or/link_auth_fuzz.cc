// The link-authentication cells as a peer may send them: CERTS and
// AUTHENTICATE at a responder that holds a relay's keys, AUTH_CHALLENGE at
// a relay initiator that has accepted the responder's certificates. The
// first byte picks the cell and the link protocol; the rest is the cell
// body. Whatever arrives, the handler returns, and a refused cell leaves
// its connection marked.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/channeltls.h"
#include "core/or/channeltls_auth_internal.h"
#include "core/or/connection_or.h"
#include "core/or/or_handshake_state.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/wallclock/wallclock.h"

#include "../private_dir.h"

namespace {

// One TLS session between two ends of this process, made once.
struct Session {
  zub_tls_t *server = nullptr, *client = nullptr;
  Session()
  {
    log_global_min_severity_ = LOG_ERR;
    const std::string dir = fuzz_private_dir("linkauth");
    or_options_t *o = get_options_mutable();
    o->DataDirectory = zub_strdup(dir.c_str());
    o->KeyDirectory = zub_strdup((dir + "/keys").c_str());
    o->Nickname = zub_strdup("fuzzrelay");
    o->ORPort_set = 1;
    update_approx_time(time(nullptr));
    if (init_keys() < 0)
      abort();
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
  }
};

// A connection in the in-protocol handshake over one end of the session,
// holding the peer's certificates as an accepted CERTS cell leaves them.
or_connection_t *make_end(zub_tls_t *tls, int started_here, int link_proto, bool with_certs)
{
  or_connection_t *c = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
  c->base_.address = zub_strdup("127.0.0.1");
  c->base_.port = 9001;
  if (zub_addr_parse(&c->base_.addr, "127.0.0.1") < 0)
    abort();
  c->real_addr = c->base_.addr;
  c->tls = tls;
  c->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V3;
  c->link_proto = uint16_t(link_proto);
  c->wide_circ_ids = link_proto >= 4;
  if (connection_init_or_handshake_state(c, started_here) < 0)
    abort();
  if (with_certs) {
    or_handshake_state_t *hs = c->handshake_state;
    const zub_x509_cert_t *tls_cert = nullptr, *id = nullptr, *auth = nullptr;
    if (zub_tls_get_my_certs(1, &tls_cert, &id) < 0 || zub_tls_get_my_certs(0, &auth, nullptr) < 0)
      abort();
    hs->certs->id_cert = zub_x509_cert_dup(id);
    hs->certs->auth_cert = zub_x509_cert_dup(auth);
    hs->certs->ed_id_sign = zub_cert_dup(get_master_signing_key_cert());
    hs->certs->ed_sign_auth = zub_cert_dup(get_current_auth_key_cert());
    hs->received_certs_cell = 1;
    if (started_here)
      hs->authenticated = hs->authenticated_rsa = 1;
  }
  return c;
}

// The session stays for the next input; the connection goes.
void release(or_connection_t *c)
{
  buf_clear(c->base_.outbuf);
  c->base_.outbuf_flushlen = 0;
  if (!c->base_.marked_for_close)
    connection_mark_for_close_internal(&c->base_);
  c->tls = nullptr;
  close_closeable_connections();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Session session;
  if (size < 1 || size - 1 > UINT16_MAX)
    return 0;
  const int which = data[0] % 3;
  const int link_proto = data[0] & 0x10 ? 3 : 5;
  static const uint8_t commands[] = {CELL_CERTS, CELL_AUTH_CHALLENGE, CELL_AUTHENTICATE};
  var_cell_t *cell = var_cell_new(uint16_t(size - 1));
  cell->command = commands[which];
  if (size > 1)
    memcpy(cell->payload, data + 1, size - 1);

  const int started_here = which == 1;
  or_connection_t *c = make_end(started_here ? session.client : session.server, started_here,
                                link_proto, which != 0);
  channel_tls_t chan = {};
  chan.base_.magic = TLS_CHAN_MAGIC;
  chan.base_.is_incoming = !started_here;
  chan.conn = c;
  switch (which) {
    case 0:
      channel_tls_process_certs_cell(cell, &chan);
      break;
    case 1:
      channel_tls_process_auth_challenge_cell(cell, &chan);
      break;
    default:
      channel_tls_process_authenticate_cell(cell, &chan);
      break;
  }
  // A refusal closes; an acceptance moves the state on.
  or_handshake_state_t *hs = c->handshake_state;
  const bool accepted = which == 0 ? hs->received_certs_cell
                        : which == 1 ? hs->received_auth_challenge
                                     : hs->received_authenticate;
  if (accepted == bool(c->base_.marked_for_close))
    abort();
  var_cell_free(cell);
  release(c);
  return 0;
}
