#pragma once
// An exit resolver on the daemon's event base against the test's
// nameserver, on one relay-side circuit whose cells are recorded.
#include "feature/relay/dns.h"

#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bsd/string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/policies.h"
#include "core/or/relay.h"
#include "core/or/relay_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"
#include "fake_nameserver.h"

namespace {

using dirgen::hex;

struct SentCell {
  streamid_t stream_id;
  uint8_t command;
  std::string body;
};
std::vector<SentCell> sent;
std::vector<edge_connection_t *> connected;

// A RESOLVED cell with one error answer, its TTL that of a failed lookup.
std::string error_cell(uint8_t type)
{
  return "0C" + hex(std::string(1, char(type))) + "18" + hex("Error resolving hostname") +
         "0000012C";
}

class Resolver : public ::testing::Test {
 protected:
  static constexpr time_t T0 = 1700000000;

  void SetUp() override
  {
    update_approx_time(T0);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    sent.clear();
    connected.clear();
    relay_hooks()->send_recorder = [](streamid_t id, circuit_t *, uint8_t cmd, const char *body,
                                      size_t len, crypt_path_t *) {
      sent.push_back({id, cmd, std::string(body, len)});
    };
    dns_hooks()->connection_exit_connect = [](edge_connection_t *c) { connected.push_back(c); };
    ns_ = std::make_unique<Nameserver>();
    write_conf("nameserver 127.0.0.1:" + std::to_string(ns_->port()) + "\n");
    use_options("");
    me_.policy_is_reject_star = 0;
    router_set_my_routerinfo(&me_);
    circ_ = or_circuit_new(0, nullptr);
    ASSERT_EQ(dns_init(), 0);
  }

  void TearDown() override
  {
    dns_free_all();
    for (edge_connection_t **list : {&circ_->n_streams, &circ_->resolving_streams})
      while (edge_connection_t *e = *list) {
        *list = e->next_stream;
        connection_free_(&e->base_);
      }
    for (edge_connection_t *e : own_)
      connection_free_(&e->base_);
    circuit_free_(&circ_->base_);
    addr_policy_list_free(me_.exit_policy);
    router_set_my_routerinfo(nullptr);
    dns_hooks_reset();
    relay_hooks()->send_recorder = nullptr;
    ns_.reset();
    config_replace_global_options(nullptr);
    zub_mainloop_free_all();
    zub_libevent_free_all();
  }

  // A relay's options with `text` on top, reading the test's resolver file.
  or_options_t *use_options(const std::string &text)
  {
    options_ptr o = options_from(text);
    o->ORPort_set = 1;
    zub_free(o->ServerDNSResolvConfFile);
    o->ServerDNSResolvConfFile = zub_strdup(conf_.c_str());
    config_replace_global_options(o.release());
    return get_options_mutable();
  }

  void write_conf(const std::string &text)
  {
    std::ofstream(conf_) << text;
  }

  // Our descriptor's exit policy, from policy lines.
  void exit_policy(std::initializer_list<const char *> rules)
  {
    addr_policy_list_free(me_.exit_policy);
    me_.exit_policy = smartlist_new();
    for (const char *rule : rules) {
      int malformed = 0;
      addr_policy_t *p = router_parse_addr_policy_item_from_string(rule, -1, &malformed);
      ASSERT_TRUE(p) << rule;
      smartlist_add(me_.exit_policy, p);
    }
  }

  // An exit stream on the fixture's circuit, as a BEGIN or RESOLVE cell
  // would create it.
  edge_connection_t *stream(const std::string &address, int purpose = EXIT_PURPOSE_CONNECT,
                            uint32_t flags = 0, uint16_t port = 80)
  {
    edge_connection_t *e = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    e->base_.address = zub_strdup(address.c_str());
    e->base_.purpose = uint8_t(purpose);
    e->base_.port = port;
    e->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
    e->begincell_flags = flags;
    e->stream_id = ++next_id_;
    e->on_circuit = &circ_->base_;
    return e;
  }
  edge_connection_t *resolve_stream(const std::string &address)
  {
    return stream(address, EXIT_PURPOSE_RESOLVE);
  }
  // A RESOLVE answered at once leaves its stream to the caller.
  void own(edge_connection_t *e) { own_.push_back(e); }

  // Runs the loop until `done` holds; each pass waits for an event, and
  // the resolver's own timers wake it at the latest.
  template <class Pred>
  bool run_until(Pred done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE);
    return done();
  }

  // The cells sent for one stream, as (upper-case) hex, command first.
  std::vector<std::string> cells_for(streamid_t id) const
  {
    std::vector<std::string> out;
    for (const SentCell &c : sent)
      if (c.stream_id == id)
        out.push_back(hex(std::string(1, char(c.command)) + c.body));
    return out;
  }

  cached_resolve_t *cache_entry(const char *name)
  {
    cached_resolve_t q;
    strlcpy(q.address, name, sizeof(q.address));
    return dns_get_cache_entry(&q);
  }

  TempDir dir_;
  std::string conf_ = dir_.path("resolv.conf");
  std::unique_ptr<Nameserver> ns_;
  routerinfo_t me_{};
  or_circuit_t *circ_ = nullptr;
  streamid_t next_id_ = 0;
  std::vector<edge_connection_t *> own_;
};

}  // namespace
