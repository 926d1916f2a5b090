#pragma once
// Both ends of one link in this process: a relay with its real keys, a TLS
// session between the two over a socket pair, and on each end an OR
// connection in the in-protocol handshake with its handshake state and a
// channel. The cells an end writes can be taken from its output.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/connection_or.h"
#include "core/or/fake_channel.h"
#include "core/or/or_handshake_state.h"
#include "core/or/scheduler_env.h"
#include "core/proto/proto_cell.h"
#include "app/config/or_options_st.h"
#include "feature/relay/relay_fixture.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/router.h"
#include "lib/buf/buffers.h"
#include "lib/net/address.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/zubtls.h"

class LinkAuthFixture : public RelayFixture {
 protected:
  void SetUp() override
  {
    RelayFixture::SetUp();
    // Tests read peer addresses in the log lines.
    use_options("Nickname keytest\n")->SafeLogging_ = SAFELOG_SCRUB_NONE;
    // X.509 certificates are made at the wall clock's time.
    update_approx_time(time(nullptr));
    sched_.emplace();  // closing channels tell the scheduler
    zub_tls_init();
    ASSERT_EQ(init_keys(), 0);
  }
  void TearDown() override
  {
    drop_link();
    zub_tls_free_all();
    sched_.reset();
    RelayFixture::TearDown();
  }

  // A fresh TLS session and the two connections over it.
  void open_link(int link_proto = 5)
  {
    drop_link();
    tls_test::Pair pair;
    ASSERT_TRUE(pair.handshake());
    // Each connection's port is its peer's.
    initiator_ = make_end(pair.client, 1, link_proto, 9001);
    responder_ = make_end(pair.server, 0, link_proto, 40000);
    pair.client = pair.server = nullptr;  // the connections own them now
  }

  void drop_link()
  {
    for (or_connection_t *c : {initiator_, responder_}) {
      if (!c)
        continue;
      connection_or_clear_identity(c);
      c->chan = nullptr;
      buf_clear(c->base_.outbuf);  // never flushed: there is no event loop here
      c->base_.outbuf_flushlen = 0;
      if (!c->base_.marked_for_close)
        connection_mark_for_close_internal(&c->base_);
    }
    close_closeable_connections();
    fake_channels_free(chans_);

    initiator_ = responder_ = nullptr;
  }

  channel_tls_t *chan_of(or_connection_t *c) { return c->chan; }

  // Takes the variable-length cells `from` has written so far, in order.
  std::vector<var_cell_t *> take_cells(or_connection_t *from)
  {
    std::vector<var_cell_t *> cells;
    var_cell_t *vc = nullptr;
    while (fetch_var_cell_from_buf(from->base_.outbuf, &vc, from->link_proto) && vc)
      cells.push_back(vc);
    from->base_.outbuf_flushlen = buf_datalen(from->base_.outbuf);
    return cells;
  }

  // Takes what `from` has written (the write recorded it as sent). An
  // end's output is taken before anything can close it: with no event loop
  // here, a closing connection must have nothing queued.
  std::vector<var_cell_t *> sent(or_connection_t *from) { return take_cells(from); }

  or_connection_t *initiator_ = nullptr;
  or_connection_t *responder_ = nullptr;

 private:
  or_connection_t *make_end(zub_tls_t *tls, int started_here, int link_proto, uint16_t port)
  {
    connection_t *c = connection_new(CONN_TYPE_OR, AF_INET);
    or_connection_t *oc = TO_OR_CONN(c);
    c->address = zub_strdup("127.0.0.1");
    c->port = port;
    EXPECT_GE(zub_addr_parse(&c->addr, "127.0.0.1"), 0);
    oc->real_addr = c->addr;
    oc->tls = tls;
    c->state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    oc->link_proto = uint16_t(link_proto);
    oc->wide_circ_ids = link_proto >= MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS;
    FakeChannel *f = fake_channel_new(oc->wide_circ_ids);
    chans_.push_back(f);
    base(f)->is_incoming = !started_here;
    f->tls.conn = oc;
    oc->chan = &f->tls;
    EXPECT_EQ(connection_init_or_handshake_state(oc, started_here), 0);
    return oc;
  }

  std::vector<FakeChannel *> chans_;
  std::optional<SchedulerEnv> sched_;
};
