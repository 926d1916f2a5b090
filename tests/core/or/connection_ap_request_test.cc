// What an attached client stream sends (BEGIN with its flags, BEGIN_DIR,
// RESOLVE and reverse lookups), its retries, the per-second pass over
// waiting streams, internal linked streams and the streams let go when a
// one-hop link or an exit enclave fails.
#include "core/or/connection_ap_request.h"

#include <gtest/gtest.h>

#include <bsd/string.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_fixture.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/socks_request.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

const uint8_t kExitId[DIGEST_LEN] = {0xE1, 0xE2, 0xE3};

class ApRequest : public Edge {
 protected:
  void SetUp() override
  {
    Edge::SetUp();
    memcpy(exit_info_.identity_digest, kExitId, DIGEST_LEN);
    hop_.extend_info = &exit_info_;
  }
  void TearDown() override
  {
    nodelist_free_all();
    if (exit_desc_)
      routerinfo_free(exit_desc_);
    Edge::TearDown();
  }
  // A stream in circuit_wait attached at the fixture's hop of `circ`.
  entry_connection_t *attached(origin_circuit_t *circ, uint8_t command, const char *address,
                               uint16_t port)
  {
    entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
    e->socks_request->command = command;
    e->socks_request->socks_version = 5;
    strlcpy(e->socks_request->address, address, sizeof(e->socks_request->address));
    e->socks_request->port = port;
    e->entry_cfg.ipv4_traffic = 1;
    attach(ENTRY_TO_EDGE_CONN(e), &circ->base_, 0);
    return e;
  }
  // The exit is known, by a descriptor whose IPv6 summary is `ipv6`.
  void exit_known(const char *ipv6)
  {
    exit_desc_ = zub_new_zero<routerinfo_t>();
    memcpy(exit_desc_->cache_info.identity_digest, kExitId, DIGEST_LEN);
    exit_desc_->nickname = zub_strdup("exit");
    exit_desc_->exit_policy = smartlist_new();
    exit_desc_->ipv6_exit_policy = parse_short_policy(ipv6);
    ASSERT_NE(nodelist_set_routerinfo(exit_desc_, nullptr), nullptr);
  }

  extend_info_t exit_info_{};
  routerinfo_t *exit_desc_ = nullptr;
};

TEST_F(ApRequest, BeginBodiesCarryTheAddressAndTheFlagsTheExitNeeds)
{
  const struct {
    const char *what;
    uint8_t purpose;
    const char *address;
    bool ipv4, ipv6, prefer_ipv6;
    const char *exit_ipv6_summary;  // null: the exit is unknown
    std::string body;
    bool neither_family_warning;
  } cases[] = {
      {"IPv4 only: no flags", CIRCUIT_PURPOSE_C_GENERAL, "www.ex.test", true, false, false,
       "accept 1-65535", "www.ex.test:80\0"s, false},
      {"both families, exit takes IPv6 here", CIRCUIT_PURPOSE_C_GENERAL, "www.ex.test", true,
       true, false, "accept 80", "www.ex.test:80\0\0\0\0\x01"s, false},
      {"both families, exit refuses IPv6 here", CIRCUIT_PURPOSE_C_GENERAL, "www.ex.test", true,
       true, false, "accept 443", "www.ex.test:80\0"s, false},
      {"both families, exit unknown", CIRCUIT_PURPOSE_C_GENERAL, "www.ex.test", true, true, false,
       nullptr, "www.ex.test:80\0"s, false},
      {"IPv6 preferred", CIRCUIT_PURPOSE_C_GENERAL, "www.ex.test", true, true, true, "accept 80",
       "www.ex.test:80\0\0\0\0\x05"s, false},
      {"IPv6 literal, exit takes IPv6", CIRCUIT_PURPOSE_C_GENERAL, "[2001:db8::1]", false, true,
       false, "accept 80", "[2001:db8::1]:80\0\0\0\0\x03"s, false},
      {"IPv6 literal, exit refuses IPv6", CIRCUIT_PURPOSE_C_GENERAL, "[2001:db8::1]", false, true,
       false, "reject 80", "[2001:db8::1]:80\0\0\0\0\x02"s, true},
      {"rendezvous circuit: no address, no flags", CIRCUIT_PURPOSE_C_REND_JOINED, "xyz", false,
       true, false, "accept 80", ":80\0"s, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exit_ipv6_summary)
      exit_known(c.exit_ipv6_summary);
    sent.clear();
    events.clear();
    origin_circuit_t *circ = origin(c.purpose);
    entry_connection_t *e = attached(circ, SOCKS_CMD_CONNECT, c.address, 80);
    e->entry_cfg.ipv4_traffic = c.ipv4;
    e->entry_cfg.ipv6_traffic = c.ipv6;
    e->entry_cfg.prefer_ipv6 = c.prefer_ipv6;
    LogCapture logs(LOG_WARN);
    ASSERT_EQ(connection_ap_handshake_send_begin(e), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, RELAY_COMMAND_BEGIN);
    EXPECT_NE(sent[0].stream_id, 0);
    EXPECT_EQ(sent[0].stream_id, e->edge_.stream_id);
    EXPECT_EQ(hex(sent[0].body), hex(c.body));
    EXPECT_EQ(logs.contains("neither IPv4 nor IPv6"), c.neither_family_warning);
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CONNECT_WAIT);
    EXPECT_EQ(e->edge_.package_window, STREAMWINDOW_START);
    EXPECT_EQ(e->edge_.deliver_window, STREAMWINDOW_START);
    const std::string id = std::to_string(ENTRY_TO_CONN(e)->global_identifier);
    EXPECT_NE(std::find(events.begin(), events.end(), "STREAM " + id + " 0 0"), events.end());
    nodelist_free_all();
    if (exit_desc_)
      routerinfo_free(exit_desc_);
    exit_desc_ = nullptr;
  }
}

// A tunnelled directory request: an internal stream linked to its
// directory connection, which sends an empty BEGIN_DIR once attached.
TEST_F(ApRequest, LinkedDirectoryStreamsSendAnEmptyBeginDir)
{
  connection_t *partner = connection_new(CONN_TYPE_DIR, AF_INET);
  partner->state = DIR_CONN_STATE_CONNECTING;
  zub_addr_parse(&partner->addr, "127.0.0.2");
  char address[] = "127.0.0.2";
  entry_connection_t *e = connection_ap_make_link(
      partner, address, 9030, reinterpret_cast<const char *>(kExitId), 7, 3, 1, 1);
  ASSERT_NE(e, nullptr);
  connection_add(partner);
  connection_t *base_conn = ENTRY_TO_CONN(e);
  EXPECT_TRUE(base_conn->linked);
  EXPECT_EQ(base_conn->linked_conn, partner);
  EXPECT_EQ(partner->linked_conn, base_conn);
  EXPECT_EQ(base_conn->state, AP_CONN_STATE_CIRCUIT_WAIT);
  EXPECT_STREQ(base_conn->address, "(Zub_internal)");
  EXPECT_TRUE(zub_addr_is_null(&base_conn->addr));
  EXPECT_EQ(base_conn->port, 0);
  EXPECT_STREQ(e->chosen_exit_name, "$E1E2E30000000000000000000000000000000000");
  EXPECT_STREQ(e->original_dest_address, "127.0.0.2");
  EXPECT_STREQ(e->socks_request->address, "127.0.0.2");
  EXPECT_EQ(e->socks_request->port, 9030);
  EXPECT_EQ(e->socks_request->command, SOCKS_CMD_CONNECT);
  EXPECT_EQ(e->socks_request->listener_type, CONN_TYPE_DIR_LISTENER);
  EXPECT_EQ(e->socks_request->socks_version, 0);
  EXPECT_EQ(e->entry_cfg.session_group, 7);
  EXPECT_EQ(e->entry_cfg.isolation_flags, 3);
  EXPECT_TRUE(e->entry_cfg.ipv4_traffic);
  EXPECT_FALSE(e->entry_cfg.ipv6_traffic);
  EXPECT_TRUE(e->use_begindir);
  EXPECT_TRUE(e->want_onehop);
  const std::string id = std::to_string(base_conn->global_identifier);
  EXPECT_NE(std::find(events.begin(), events.end(), "STREAM " + id + " 5 0"), events.end());

  // As the attach pass would: off the waiting list, onto a circuit.
  connection_ap_mark_as_non_pending_circuit(e);
  attach(ENTRY_TO_EDGE_CONN(e), &origin()->base_, 0);
  ASSERT_EQ(connection_ap_handshake_send_begin(e), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, RELAY_COMMAND_BEGIN_DIR);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(e->edge_.begincell_flags, 0u);

  // A begindir stream that lost its directory connection has nothing to
  // tunnel.
  entry_connection_t *lone = attached(origin(), SOCKS_CMD_CONNECT, "dir.test", 80);
  lone->use_begindir = 1;
  ENTRY_TO_CONN(lone)->linked = 1;
  EXPECT_EQ(connection_ap_handshake_send_begin(lone), -1);
  EXPECT_EQ(sent.size(), 1u);
  ENTRY_TO_CONN(lone)->linked = 0;
}

TEST_F(ApRequest, WithoutAStreamIdTheStreamClosesAndTheCircuitTakesNoMore)
{
  for (const uint8_t command : {SOCKS_CMD_CONNECT, SOCKS_CMD_RESOLVE}) {
    origin_circuit_t *circ = origin();
    // Every ID taken: the stream IDs of half-closed streams count too.
    circ->half_streams = smartlist_new();
    for (uint32_t id = 1; id <= 0xffff; ++id) {
      auto *he = zub_new_zero<half_edge_t>();
      he->stream_id = streamid_t(id);
      smartlist_add(circ->half_streams, he);
    }
    entry_connection_t *e = attached(circ, command, "www.ex.test", 80);
    const int r = command == SOCKS_CMD_CONNECT ? connection_ap_handshake_send_begin(e)
                                               : connection_ap_handshake_send_resolve(e);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_INTERNAL);
    EXPECT_TRUE(circ->unusable_for_new_conns);
    SMARTLIST_FOREACH(circ->half_streams, half_edge_t *, he, zub_free(he));
    smartlist_free(circ->half_streams);
    circ->half_streams = nullptr;
  }
}

TEST_F(ApRequest, ResolveBodiesAreTheNameOrItsReverseLookupName)
{
  const struct {
    const char *what;
    uint8_t command;
    const char *address;
    std::string body;  // empty: refused
  } cases[] = {
      {"forward", SOCKS_CMD_RESOLVE, "www.ex.test", "www.ex.test\0"s},
      {"reverse of an IPv4 literal", SOCKS_CMD_RESOLVE_PTR, "192.0.2.7", "7.2.0.192.in-addr.arpa\0"s},
      {"reverse name given as such", SOCKS_CMD_RESOLVE_PTR, "7.2.0.192.in-addr.arpa",
       "7.2.0.192.in-addr.arpa\0"s},
      {"reverse of an IPv6 literal", SOCKS_CMD_RESOLVE_PTR, "[2001:db8::1]",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa\0"s},
      {"reverse of a name", SOCKS_CMD_RESOLVE_PTR, "www.ex.test", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    events.clear();
    entry_connection_t *e = attached(origin(), c.command, c.address, 0);
    LogCapture logs(LOG_WARN);
    const int r = connection_ap_handshake_send_resolve(e);
    if (c.body.empty()) {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(logs.contains("Rejecting ill-formed reverse lookup of"));
      EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_INTERNAL);
      EXPECT_TRUE(e->socks_request->has_finished);
      continue;
    }
    ASSERT_EQ(r, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, RELAY_COMMAND_RESOLVE);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_RESOLVE_WAIT);
    ASSERT_NE(ENTRY_TO_CONN(e)->address, nullptr);
    const std::string id = std::to_string(ENTRY_TO_CONN(e)->global_identifier);
    EXPECT_NE(std::find(events.begin(), events.end(), "STREAM " + id + " 1 0"), events.end());
  }
}

// A controller may attach a lookup to a circuit whose exit cannot answer
// it: the lookup is refused rather than the process stopped.
TEST_F(ApRequest, ResolveOnACircuitThatIsNotGeneralIsRefused)
{
  entry_connection_t *e = attached(origin(CIRCUIT_PURPOSE_C_REND_JOINED), SOCKS_CMD_RESOLVE,
                                   "www.ex.test", 0);
  EXPECT_EQ(connection_ap_handshake_send_resolve(e), -1);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
  EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_CANT_ATTACH);
  EXPECT_EQ(client_received(e), "\x05\x04"s + std::string(8, '\0'));
}

}  // namespace
