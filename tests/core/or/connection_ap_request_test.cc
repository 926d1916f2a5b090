// What an attached client stream sends (BEGIN with its flags, BEGIN_DIR,
// RESOLVE and reverse lookups), its retries, the per-second pass over
// waiting streams, internal linked streams and the streams let go when a
// one-hop link or an exit enclave fails.
#include "core/or/connection_ap_request.h"

#include <gtest/gtest.h>

#include <bsd/string.h>

#include <algorithm>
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
#include "feature/dircommon/directory.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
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
    hop_.magic = CRYPT_PATH_MAGIC;
    circuitlist_hooks()->pathbias_mark_use_rollback = [](origin_circuit_t *) {};
    connection_ap_request_hooks()->pathbias_state_to_string = [](int) { return "new"; };
    saved_socks_timeout_ = get_options()->SocksTimeout;
  }
  void TearDown() override
  {
    get_options_mutable()->SocksTimeout = saved_socks_timeout_;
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
    // A circuit that takes streams was built: it has its build state.
    if (!circ->build_state)
      circ->build_state = zub_new_zero<cpath_build_state_t>();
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
  int saved_socks_timeout_ = 0;
  HookRestore<circuitlist_hooks_t> restore_circuitlist_{circuitlist_hooks()};
  HookRestore<connection_ap_request_hooks_t> restore_requests_{connection_ap_request_hooks()};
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
    EXPECT_TRUE(saw_event(events, "650 STREAM " + id + " SENTCONNECT "));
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
  partner->purpose = DIR_PURPOSE_FETCH_CONSENSUS;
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
  EXPECT_TRUE(saw_event(events, "650 STREAM " + id + " NEW ", " PURPOSE=DIR_FETCH\r\n"));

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
    EXPECT_TRUE(saw_event(events, "650 STREAM " + id + " SENTRESOLVE "));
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

// Streams that never reached a circuit give up at SocksTimeout, whichever
// front end they came through and whatever they were waiting for.
TEST_F(ApRequest, UnattachedStreamsGiveUpAtSocksTimeout)
{
  const struct {
    int state;
    uint8_t command;
    std::string reply;
  } cases[] = {
      {AP_CONN_STATE_SOCKS_WAIT, 0, ""},
      {AP_CONN_STATE_CIRCUIT_WAIT, SOCKS_CMD_CONNECT, "\x05\x06\x00\x01"s + std::string(6, '\0')},
      {AP_CONN_STATE_CIRCUIT_WAIT, SOCKS_CMD_RESOLVE, "\x05\x04"s + std::string(8, '\0')},
      {AP_CONN_STATE_CONTROLLER_WAIT, SOCKS_CMD_CONNECT,
       "\x05\x06\x00\x01"s + std::string(6, '\0')},
      {AP_CONN_STATE_HTTP_CONNECT_WAIT, 0, ""},
      {AP_CONN_STATE_NATD_WAIT, 0, ""},
  };
  const time_t now = approx_time();
  get_options_mutable()->SocksTimeout = 120;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    entry_connection_t *e = entry(c.state);
    e->socks_request->socks_version = c.command ? 5 : 0;
    e->socks_request->command = c.command;
    ENTRY_TO_CONN(e)->timestamp_created = now - 119;
    update_approx_time(now);
    connection_ap_expire_beginning();
    EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
    update_approx_time(now + 1);
    LogCapture logs(LOG_NOTICE);
    connection_ap_expire_beginning();
    EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_TIMEOUT);
    EXPECT_TRUE(logs.contains("Tried for 120 seconds to get a connection to"));
    EXPECT_TRUE(e->socks_request->has_finished);
    EXPECT_EQ(client_received(e), c.reply);
  }
  update_approx_time(now);
}

// A stream whose exit is late is retried: after 10 idle seconds twice,
// then after 15; its count stops at 250.
TEST_F(ApRequest, LateStreamsAreRetriedOnANewCircuit)
{
  const time_t start = approx_time();
  time_t now = start;
  entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
  e->socks_request->command = SOCKS_CMD_CONNECT;
  e->socks_request->socks_version = 5;
  strlcpy(e->socks_request->address, "www.ex.test", sizeof(e->socks_request->address));
  const struct {
    uint8_t retries_before;
    int cutoff;
    uint8_t retries_after;
  } steps[] = {{0, 10, 1}, {1, 10, 2}, {2, 15, 3}, {3, 15, 4}, {249, 15, 250}, {250, 15, 250}};
  for (const auto &s : steps) {
    SCOPED_TRACE(int(s.retries_before));
    e->num_socks_retries = s.retries_before;
    origin_circuit_t *circ = origin();
    connection_ap_mark_as_non_pending_circuit(e);
    attach(ENTRY_TO_EDGE_CONN(e), &circ->base_, 0);
    ENTRY_TO_CONN(e)->state = AP_CONN_STATE_CONNECT_WAIT;
    ENTRY_TO_CONN(e)->timestamp_last_read_allowed = now;
    sent.clear();
    events.clear();
    update_approx_time(now + s.cutoff - 1);
    connection_ap_expire_beginning();
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CONNECT_WAIT);
    EXPECT_TRUE(sent.empty());
    now += s.cutoff;
    update_approx_time(now);
    LogCapture logs(LOG_INFO);
    connection_ap_expire_beginning();
    EXPECT_TRUE(logs.contains("We tried for " + std::to_string(s.cutoff) +
                              " seconds to connect to '[scrubbed]' using exit " +
                              extend_info_describe(&exit_info_) + ". Retrying on a new circuit."));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, RELAY_COMMAND_END);
    EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CIRCUIT_WAIT);
    EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_FALSE(e->edge_.edge_has_sent_end);
    EXPECT_EQ(e->edge_.end_reason, 0);
    EXPECT_EQ(e->edge_.on_circuit, nullptr);
    EXPECT_TRUE(circ->unusable_for_new_conns);
    EXPECT_EQ(e->num_socks_retries, s.retries_after);
    EXPECT_EQ(ENTRY_TO_CONN(e)->timestamp_last_read_allowed, now);
    const std::string id = std::to_string(ENTRY_TO_CONN(e)->global_identifier);
    EXPECT_TRUE(saw_event(events, "650 STREAM " + id + " DETACHED ", " REASON=TIMEOUT\r\n"));
  }
  // CircuitStreamTimeout replaces the built-in cutoffs.
  get_options_mutable()->CircuitStreamTimeout = 4;
  connection_ap_mark_as_non_pending_circuit(e);
  attach(ENTRY_TO_EDGE_CONN(e), &origin()->base_, 0);
  ENTRY_TO_CONN(e)->state = AP_CONN_STATE_RESOLVE_WAIT;
  e->socks_request->command = SOCKS_CMD_RESOLVE;
  update_approx_time(now + 4);
  connection_ap_expire_beginning();
  EXPECT_EQ(ENTRY_TO_CONN(e)->state, AP_CONN_STATE_CIRCUIT_WAIT);
  get_options_mutable()->CircuitStreamTimeout = 0;
  connection_ap_mark_as_non_pending_circuit(e);
  update_approx_time(start);
}

TEST_F(ApRequest, LateStreamsThatCannotBeRetriedAreClosed)
{
  const time_t now = approx_time();
  get_options_mutable()->SocksTimeout = 120;
  // A rendezvous stream has only its circuit: it waits out SocksTimeout.
  entry_connection_t *rend = attached(origin(CIRCUIT_PURPOSE_C_REND_JOINED), SOCKS_CMD_CONNECT,
                                      "xyz", 80);
  ENTRY_TO_CONN(rend)->state = AP_CONN_STATE_CONNECT_WAIT;
  ENTRY_TO_CONN(rend)->timestamp_last_read_allowed = now - 119;
  // A stream that lost its circuit ends once it is late.
  entry_connection_t *lost = entry(AP_CONN_STATE_CONNECT_WAIT);
  lost->socks_request->command = SOCKS_CMD_CONNECT;
  ENTRY_TO_CONN(lost)->timestamp_last_read_allowed = now - 10;
  update_approx_time(now);
  LogCapture logs(LOG_INFO);
  connection_ap_expire_beginning();
  EXPECT_FALSE(ENTRY_TO_CONN(rend)->marked_for_close);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(ENTRY_TO_CONN(lost)->marked_for_close);
  EXPECT_EQ(lost->edge_.end_reason, END_STREAM_REASON_TIMEOUT);
  EXPECT_TRUE(logs.contains("Conn is waiting (address [scrubbed]), but lost its circ."));

  update_approx_time(now + 1);
  connection_ap_expire_beginning();
  EXPECT_TRUE(logs.contains("Rend stream is 120 seconds late. Giving up on address "
                            "'[scrubbed].onion'."));
  EXPECT_TRUE(ENTRY_TO_CONN(rend)->marked_for_close);
  EXPECT_EQ(rend->edge_.end_reason, END_STREAM_REASON_TIMEOUT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, RELAY_COMMAND_END);
  update_approx_time(now);
}

TEST_F(ApRequest, RetriedStreamsWaitForTheirControllerWhenItAttachesThem)
{
  get_options_mutable()->LeaveStreamsUnattached = 1;
  for (const bool begindir : {false, true}) {
    SCOPED_TRACE(begindir);
    origin_circuit_t *circ = origin();
    entry_connection_t *e = attached(circ, SOCKS_CMD_CONNECT, "www.ex.test", 80);
    e->use_begindir = begindir;
    ENTRY_TO_CONN(e)->state = AP_CONN_STATE_CONNECT_WAIT;
    e->pending_optimistic_data = buf_new();
    buf_add(e->pending_optimistic_data, "early", 5);
    EXPECT_EQ(connection_ap_detach_retriable(e, circ, END_STREAM_REASON_TIMEOUT), 0);
    // A directory tunnel has no controller to wait for.
    EXPECT_EQ(ENTRY_TO_CONN(e)->state,
              begindir ? AP_CONN_STATE_CIRCUIT_WAIT : AP_CONN_STATE_CONTROLLER_WAIT);
    EXPECT_EQ(circ->p_streams, nullptr);
    ASSERT_NE(e->sending_optimistic_data, nullptr);
    EXPECT_EQ(buf_datalen(e->sending_optimistic_data), 5u);
    connection_ap_mark_as_non_pending_circuit(e);
  }
  get_options_mutable()->LeaveStreamsUnattached = 0;
}

TEST_F(ApRequest, FailedOneHopLinksCloseTheStreamsWaitingForThem)
{
  char hex_id[HEX_DIGEST_LEN + 2] = "$";
  base16_encode(hex_id + 1, sizeof(hex_id) - 1, reinterpret_cast<const char *>(kExitId),
                DIGEST_LEN);
  const std::string zero_id = "$" + std::string(HEX_DIGEST_LEN, '0');
  cpath_build_state_t state{};
  extend_info_t chosen{};
  zub_addr_parse(&chosen.addr, "127.0.0.5");
  chosen.port = 9001;
  state.chosen_exit = &chosen;
  const struct {
    const char *what;
    std::string exit_name;
    bool onehop;
    const char *address;
    uint16_t port;
    const char *failed;
    bool closed;
  } cases[] = {
      {"named by identity", hex_id, true, "dir.test", 80, reinterpret_cast<const char *>(kExitId),
       true},
      {"another relay", hex_id, true, "dir.test", 80, "\x01", false},
      {"not one-hop", hex_id, false, "dir.test", 80, reinterpret_cast<const char *>(kExitId),
       false},
      {"known by address", zero_id, true, "127.0.0.5", 9001, nullptr, true},
      {"by address, another port", zero_id, true, "127.0.0.5", 9002, nullptr, false},
  };
  const char zero[DIGEST_LEN] = {};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
    e->socks_request->command = SOCKS_CMD_CONNECT;
    strlcpy(e->socks_request->address, c.address, sizeof(e->socks_request->address));
    e->socks_request->port = c.port;
    e->want_onehop = c.onehop;
    e->chosen_exit_name = zub_strdup(c.exit_name.c_str());
    char failed[DIGEST_LEN] = {};
    if (c.failed)
      memcpy(failed, c.failed, strlen(c.failed) == 1 ? 1 : DIGEST_LEN);
    connection_ap_fail_onehop(c.failed ? failed : zero, &state);
    EXPECT_EQ(bool(ENTRY_TO_CONN(e)->marked_for_close), c.closed);
    if (c.closed) {
      EXPECT_EQ(e->edge_.end_reason, END_STREAM_REASON_TIMEOUT);
    } else {
      connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
    }
  }
}

// What the application wrote before the exit answered goes right behind
// the BEGIN, where the stream and its circuit allow it.
TEST_F(ApRequest, BeginCarriesOptimisticDataWhereAllowed)
{
  const struct {
    bool may_use;
    uint8_t circuit_state;
    bool data_follows;
  } cases[] = {
      {true, CIRCUIT_STATE_OPEN, true},
      {false, CIRCUIT_STATE_OPEN, false},
      {true, CIRCUIT_STATE_BUILDING, false},
  };
  hop_.package_window = 1000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.may_use);
    sent.clear();
    origin_circuit_t *circ = origin();
    circ->base_.state = c.circuit_state;
    entry_connection_t *e = attached(circ, SOCKS_CMD_CONNECT, "www.ex.test", 80);
    e->may_use_optimistic_data = c.may_use;
    buf_add(ENTRY_TO_CONN(e)->inbuf, "GET / HTTP/1.0\r\n\r\n", 18);
    ASSERT_EQ(connection_ap_handshake_send_begin(e), 0);
    ASSERT_EQ(sent.size(), c.data_follows ? 2u : 1u);
    EXPECT_EQ(sent[0].command, RELAY_COMMAND_BEGIN);
    if (c.data_follows) {
      EXPECT_EQ(sent[1].command, RELAY_COMMAND_DATA);
      EXPECT_EQ(sent[1].body, "GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(sent[1].stream_id, sent[0].stream_id);
    }
  }
}

// A stream that only preferred an exit enclave, or may try it a few more
// times, lets go of it when that relay cannot be used as exit.
TEST_F(ApRequest, StreamsLetGoOfAFailedExitEnclave)
{
  static std::vector<uint16_t> plaintext_checked;
  static std::vector<std::string> mappings_cleared;
  plaintext_checked.clear();
  mappings_cleared.clear();
  connection_ap_request_hooks_t *h = connection_ap_request_hooks();
  h->consider_plaintext_ports = [](entry_connection_t *, uint16_t port) {
    plaintext_checked.push_back(port);
    return 0;
  };
  h->clear_trackexithost_mappings = [](const char *name) { mappings_cleared.push_back(name); };
  exit_known("reject 1-65535");
  const struct {
    const char *what;
    const char *exit_name;
    bool optional;
    unsigned retries;
    bool exit_kept;
    unsigned retries_left;
    bool mappings_dropped;
  } cases[] = {
      {"optional", "exit", true, 0, false, 0, false},
      {"retries left", "exit", false, 2, true, 1, false},
      {"last retry", "exit", false, 1, false, 0, true},
      {"another exit", "other", true, 0, true, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    plaintext_checked.clear();
    mappings_cleared.clear();
    entry_connection_t *e = entry(AP_CONN_STATE_CIRCUIT_WAIT);
    e->socks_request->command = SOCKS_CMD_CONNECT;
    e->socks_request->port = 8080;
    e->chosen_exit_name = zub_strdup(c.exit_name);
    e->chosen_exit_optional = c.optional;
    e->chosen_exit_retries = c.retries;
    circuit_discard_optional_exit_enclaves(&exit_info_);
    EXPECT_EQ(e->chosen_exit_name != nullptr, c.exit_kept);
    EXPECT_FALSE(e->chosen_exit_optional && !c.exit_kept);
    EXPECT_EQ(e->chosen_exit_retries, c.retries_left);
    EXPECT_EQ(plaintext_checked.size(), c.exit_kept ? 0u : 1u);
    EXPECT_EQ(mappings_cleared, c.mappings_dropped ? std::vector<std::string>{"exit"}
                                                   : std::vector<std::string>{});
    connection_mark_unattached_ap(e, END_STREAM_REASON_DONE);
  }
}

}  // namespace
