#pragma once
// An open link-protocol-5 OR connection on a socket the caller gives (with
// its TLS object, or none where the benchmark fills and drains the buffers
// itself), registered with the main loop, and its OPEN channel; the caller
// installs the channel's cell handlers.

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "lib/malloc/malloc.h"

namespace zub_bench {

inline or_connection_t *open_or_conn(int fd, zub_tls_t *tls)
{
  connection_t *base = connection_new(CONN_TYPE_OR, AF_INET);
  base->s = fd;
  base->address = zub_strdup("127.0.0.1");
  or_connection_t *conn = TO_OR_CONN(base);
  conn->tls = tls;
  conn->link_proto = 5;
  conn->wide_circ_ids = 1;
  base->state = OR_CONN_STATE_OPEN;
  connection_add(base);
  channel_t *chan = channel_tls_handle_incoming(conn);
  chan->state = CHANNEL_STATE_OPEN;
  chan->wide_circ_ids = 1;
  return conn;
}

}  // namespace zub_bench
