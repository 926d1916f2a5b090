// An A query answered through the DNS port (a resolve stream made,
// registered, answered here at once and closed) beside the same query
// answered by a bare libevent DNS server: both over UDP on 127.0.0.1 and
// one loop, so the ratio is what the stream costs over the wire's own
// work.
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_edge.h"
#include "core/or/relay.h"
#include "feature/client/dnsserv.h"
#include "lib/ctime/siphash_global.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
#include "support/bench_ratio.h"

namespace {

int bound_udp_socket(uint16_t *port)
{
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

// The address bytes in wire order. Both servers send this same record, so the two replies carry
// the same answer.
const uint8_t ANSWER[4] = {192, 0, 2, 7};

// Stands in for the step that would rewrite an address and attach the stream to a circuit. It
// replies inside the call, so no circuit is needed and the two unnamed parameters are ignored.
int answer_at_once(entry_connection_t *c, origin_circuit_t *, crypt_path_t *)
{
  connection_ap_handshake_socks_resolved(c, RESOLVED_TYPE_IPV4, 4, ANSWER, 300, -1);
  // The line above has already sent the reply; the flag in the reason records that while the
  // stream is closed.
  connection_mark_unattached_ap(
      c, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  return 0;
}

// Reads the name from the first question and answers it with the same address and 300-second
// lifetime as answer_at_once, so the two paths differ in how they get there and not in what they
// send.
void bare_server(evdns_server_request *req, void *)
{
  in_addr a;
  memcpy(&a, ANSWER, 4);
  evdns_server_request_add_a_reply(req, req->questions[0]->name, 1, &a, 300);
  evdns_server_request_respond(req, 0);
}

// One process-wide setup for both benchmarks: two servers on the same event base, and one client
// socket that sends the same query bytes to either port.
struct Fixture {
  uint16_t dns_port = 0, bare_port = 0;
  int client = -1;
  std::string query;
  Fixture()
  {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    config_replace_global_options(nullptr);
    // Has to be in place before the first query reaches the listener, since answering a DNS-port
    // query depends on it.
    connection_edge_hooks()->connection_ap_handshake_rewrite_and_attach = answer_at_once;

    const int fd = bound_udp_socket(&dns_port);
    connection_t *lis = connection_new(CONN_TYPE_AP_DNS_LISTENER, AF_INET);
    // The descriptor came from a plain socket() call, so ownership is claimed by hand on the next
    // line before the connection is added to the main loop.
    lis->s = fd;
    zub_take_socket_ownership(fd);
    lis->address = zub_strdup("127.0.0.1");
    connection_add(lis);
    dnsserv_configure_listener(lis);

    evdns_add_server_port_with_base(zub_libevent_get_base(), bound_udp_socket(&bare_port), 0,
                                    bare_server, nullptr);
    // Non-blocking, because round_trip polls this socket from the same thread that runs both
    // servers; a blocking recv would stop the loop that has to produce the reply.
    client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Header (one question, recursion desired), then www.example.test IN A.
    query = std::string("\x12\x34\x01\x00\x00\x01", 6) + std::string(6, '\0') + "\x03" "www" +
            "\x07" "example" + "\x04" "test" + std::string("\x00\x00\x01\x00\x01", 5);
  }
  // One query to `port` and its reply, through the loop.
  bool round_trip(uint16_t port)
  {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    char buf[512];
    // Each turn runs the events that are ready without sleeping, then tries the socket; recv
    // returns -1 while nothing has come. The bound of 100000 turns makes a lost reply end in false
    // instead of a hang.
    for (int i = 0; i < 100000; ++i) {
      event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
      if (recv(client, buf, sizeof(buf), 0) > 0)
        return true;
    }
    return false;
  }
};

// Built on the first call, inside whichever benchmark runs first, and shared by the other. Both
// benchmarks fetch it before their timed loop, so the setup is not measured.
Fixture &fixture()
{
  static Fixture f;
  return f;
}

void BM_dns_port(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state)
    if (!f.round_trip(f.dns_port))
      state.SkipWithError("no reply");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_bare_dns_server(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state)
    if (!f.round_trip(f.bare_port))
      state.SkipWithError("no reply");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("dns_query/dns_port", BM_dns_port);
  benchmark::RegisterBenchmark("dns_query/bare_evdns_server", BM_bare_dns_server);
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"dns_query/dns_port", "dns_query/bare_evdns_server"}});
}
