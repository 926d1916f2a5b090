#pragma once
// Client and exit streams on socket pairs in a fresh registry, with the
// relay cells they send, the controller events and the DNS requests they
// reject recorded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/mainloop/test_support.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/relay.h"
#include "core/or/relay_internal.h"
#include "feature/control/control_events_internal.h"
#include "support/hooks.h"
#include "support/control_event_watch.h"

namespace {

struct SentCell {
  streamid_t stream_id;
  circuit_t *circ;
  uint8_t command;
  std::string body;
  crypt_path_t *hop;
};
std::vector<SentCell> sent;
std::vector<std::string> events;
std::vector<entry_connection_t *> dns_rejected;

class Edge : public RegistryTest {
 protected:
  void SetUp() override
  {
    RegistryTest::SetUp();
    sent.clear();
    events.clear();
    dns_rejected.clear();
    relay_hooks()->send_recorder = [](streamid_t id, circuit_t *circ, uint8_t cmd,
                                       const char *body, size_t len, crypt_path_t *hop) {
      sent.push_back({id, circ, cmd, std::string(body, len), hop});
    };
    watch_control_events([](const char *e) { events.emplace_back(e); });
    connection_edge_hooks()->dnsserv_reject_request = [](entry_connection_t *c) {
      dns_rejected.push_back(c);
      c->dns_server_request = nullptr;
    };
  }
  void TearDown() override
  {
    for (circuit_t *c : circuits_)
      circuit_free_(c);
    relay_hooks()->send_recorder = nullptr;
    unwatch_control_events();
    // The attach event belongs to the event base the fixture ends.
    connection_edge_free_all();
    RegistryTest::TearDown();
    for (auto &[conn, fd] : peers_)
      close(fd);
  }

  // A registered stream on a socket pair; the far end is the client.
  edge_connection_t *stream(int type, int state)
  {
    int peer = -1;
    connection_t *conn = add_socket_conn(type, state, &peer, true);
    peers_[conn] = peer;
    zub_addr_parse(&conn->addr, "127.0.0.1");
    connection_start_reading(conn);
    return TO_EDGE_CONN(conn);
  }
  entry_connection_t *entry(int state = AP_CONN_STATE_SOCKS_WAIT)
  {
    return EDGE_TO_ENTRY_CONN(stream(CONN_TYPE_AP, state));
  }
  origin_circuit_t *origin(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
  {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = purpose;
    circuits_.push_back(&circ->base_);
    return circ;
  }
  or_circuit_t *relay_side()
  {
    or_circuit_t *circ = or_circuit_new(0, nullptr);
    circuits_.push_back(&circ->base_);
    return circ;
  }
  // On an origin circuit the stream ends at the fixture's one hop.
  void attach(edge_connection_t *e, circuit_t *circ, streamid_t id)
  {
    e->on_circuit = circ;
    e->stream_id = id;
    if (CIRCUIT_IS_ORIGIN(circ)) {
      e->cpath_layer = &hop_;
      e->next_stream = TO_ORIGIN_CIRCUIT(circ)->p_streams;
      TO_ORIGIN_CIRCUIT(circ)->p_streams = e;
    } else {
      e->next_stream = TO_OR_CIRCUIT(circ)->n_streams;
      TO_OR_CIRCUIT(circ)->n_streams = e;
    }
  }
  // What the stream has written for its client so far: what reached the
  // socket, then what waits (a marked stream's output is written only as
  // it closes).
  std::string client_received(entry_connection_t *c)
  {
    connection_t *conn = ENTRY_TO_CONN(c);
    connection_flush(conn);
    std::string got;
    peer_sees_eof(peers_[conn], &got);
    std::string waiting(buf_datalen(conn->outbuf), '\0');
    buf_get_bytes(conn->outbuf, waiting.data(), waiting.size());
    conn->outbuf_flushlen = 0;
    return got + waiting;
  }

  crypt_path_t hop_{};
  std::vector<circuit_t *> circuits_;
  std::map<connection_t *, int> peers_;
  HookRestore<connection_edge_hooks_t> restore_{connection_edge_hooks()};
};

// A client on the SOCKS port, through the real read path.
class Socks : public Edge {
 protected:
  // A stream of a SOCKS port with the port's defaults: names and IPv4.
  entry_connection_t *client()
  {
    entry_connection_t *e = entry();
    e->entry_cfg.dns_request = 1;
    e->entry_cfg.ipv4_traffic = 1;
    return e;
  }
  // Sends `bytes` as the client and runs the loop until the stream has
  // closed; what the client received.
  std::string negotiate(entry_connection_t *e, const std::string &bytes)
  {
    const int fd = peers_[ENTRY_TO_CONN(e)];
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    std::string got;
    EXPECT_TRUE(run_until([&] { return peer_sees_eof(fd, &got); }));
    return got;
  }
};

[[maybe_unused]] std::string hex(const std::string &s)
{
  std::string out;
  for (unsigned char c : s) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace
