// Finding circuits: by controller number and stream, onion-service roles,
// circuits waiting for a channel or for better guards, the hop ring, the
// open circuit a new launch may take over, and the dump of a connection's
// circuits.
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include <bsd/string.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/circuit_world.h"
#include "core/or/fake_channel.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/rend/rendcommon.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus_nodes.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

int guard_could_succeed = 1;
int guards_upgrade_answer = 0;
int guards_upgrade_calls = 0;

class CircuitLookup : public testing::Test, protected CircuitWorld {
 protected:
  void SetUp() override
  {
    saved_hooks_ = *circuitlist_hooks();
    saved_options_ = *get_options();
    circuitlist_hooks()->entry_guard_could_succeed = [](const circuit_guard_state_t *) {
      return guard_could_succeed;
    };
    circuitlist_hooks()->entry_guards_upgrade_waiting_circuits = [](const smartlist_t *all,
                                                                    smartlist_t *out) {
      ++guards_upgrade_calls;
      // The first waiting circuit may go on.
      SMARTLIST_FOREACH(const_cast<smartlist_t *>(all), circuit_t *, c, {
        if (guards_upgrade_answer && c->state == CIRCUIT_STATE_GUARD_WAIT) {
          smartlist_add(out, c);
          break;
        }
      });
      return guards_upgrade_answer;
    };
    guard_could_succeed = 1;
    guards_upgrade_answer = 0;
    guards_upgrade_calls = 0;
    update_approx_time(2000000);
  }
  void TearDown() override
  {
    release_world();
    for (connection_t *conn : conns_)
      connection_free_minimal(conn);
    zub_mainloop_free_all();
    if (have_nodes_) {
      nodelist_free_all();
      networkstatus_free_all();
    }
    routerset_free(get_options_mutable()->ExcludeNodes);
    *get_options_mutable() = saved_options_;
    *circuitlist_hooks() = saved_hooks_;
    update_approx_time(0);
  }

  // Four relays: the first two share a /16, the third can be a rendezvous
  // point of the current generation.
  void install_nodes()
  {
    nodelist_free_all();
    networkstatus_free_all();
    get_options_mutable()->UseMicrodescriptors = 0;
    relays_ = dirgen::relays(4);
    relays_[0].ipv4 = "127.1.0.1";
    relays_[1].ipv4 = "127.1.0.2";
    relays_[2].ipv4 = "127.2.0.1";
    relays_[2].protocols = "Link=1-5 Relay=1-4 HSRend=1-2";
    relays_[3].ipv4 = "127.3.0.1";
    ASSERT_NE(install_consensus_nodes(relays_), nullptr);
    have_nodes_ = true;
  }
  const uint8_t *relay_id(int i)
  {
    return reinterpret_cast<const uint8_t *>(relays_[size_t(i)].identity.data());
  }
  extend_info_t *info_for(const uint8_t *id)
  {
    auto *ei = zub_new_zero<extend_info_t>();
    memcpy(ei->identity_digest, id, DIGEST_LEN);
    return ei;
  }

  // A clean open general circuit of three hops that a launch may reuse.
  origin_circuit_t *candidate(std::vector<int> hops = {3, 3, 3})
  {
    origin_circuit_t *c = origin();
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->desired_path_len = 3;
    for (int h : hops)
      add_hop(c, CPATH_STATE_OPEN, relay_id(h));
    return c;
  }

  std::vector<dirgen::Entry> relays_;
  std::vector<connection_t *> conns_;
  circuitlist_hooks_t saved_hooks_;
  or_options_t saved_options_;
  bool have_nodes_ = false;
};

}  // namespace

TEST_F(CircuitLookup, ByControllerNumberAndStream)
{
  origin_circuit_t *a = origin();
  origin_circuit_t *b = origin();
  EXPECT_EQ(circuit_get_by_global_id(a->global_identifier), a);
  EXPECT_EQ(circuit_get_by_global_id(b->global_identifier), b);
  EXPECT_EQ(circuit_get_by_global_id(b->global_identifier + 1), nullptr);
  // Marked but still listed: not found.
  circuit_mark_for_close(&b->base_, END_CIRC_REASON_FINISHED);
  EXPECT_TRUE(smartlist_contains(circuit_get_global_list(), b));
  EXPECT_EQ(circuit_get_by_global_id(b->global_identifier), nullptr);

  edge_connection_t stream{};
  EXPECT_EQ(circuit_get_by_edge_conn(&stream), nullptr);
  stream.on_circuit = &a->base_;
  EXPECT_EQ(circuit_get_by_edge_conn(&stream), &a->base_);
}

TEST_F(CircuitLookup, HopRing)
{
  const uint8_t O = CPATH_STATE_OPEN, A = CPATH_STATE_AWAITING_KEYS, C = CPATH_STATE_CLOSED;
  struct {
    std::vector<uint8_t> hops;
    int len;
    int opened;
  } cases[] = {
      {{}, 0, 0},
      {{O}, 1, 1},
      {{O, A, C}, 3, 1},
      {{A, C, C}, 3, 0},
      {{O, O, O, O}, 4, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hops.size());
    origin_circuit_t *o = origin();
    for (uint8_t s : c.hops)
      add_hop(o, s);
    EXPECT_EQ(circuit_get_cpath_len(o), c.len);
    EXPECT_EQ(circuit_get_cpath_opened_len(o), c.opened);
    EXPECT_EQ(circuit_get_cpath_hop(o, 0), nullptr);
    EXPECT_EQ(circuit_get_cpath_hop(o, -1), nullptr);
    EXPECT_EQ(circuit_get_cpath_hop(o, c.len + 1), nullptr);
    if (c.len) {
      EXPECT_EQ(circuit_get_cpath_hop(o, 1), o->cpath);
      EXPECT_EQ(circuit_get_cpath_hop(o, c.len), o->cpath->prev);
    }
  }
  EXPECT_EQ(circuit_get_cpath_len(nullptr), 0);
  EXPECT_EQ(circuit_get_cpath_opened_len(nullptr), 0);
  EXPECT_EQ(circuit_get_cpath_hop(nullptr, 1), nullptr);
}

// A circuit waiting for a channel to a known key is served by a channel of
// that key; one that expected no key by a channel to its address.
TEST_F(CircuitLookup, PendingOnChannel)
{
  channel_t *ch = chan();
  memset(ch->identity_digest, 0x42, DIGEST_LEN);
  ch->matches_extend_info = [](channel_t *, extend_info_t *ei) {
    return int(ei->port == 9001);
  };
  uint8_t key[DIGEST_LEN], other[DIGEST_LEN], none[DIGEST_LEN] = {};
  memset(key, 0x42, sizeof(key));
  memset(other, 0x43, sizeof(other));
  struct {
    const uint8_t *id;
    uint16_t port;
    bool marked;
    bool served;
  } cases[] = {
      {key, 1, false, true},       {other, 9001, false, false}, {none, 9001, false, true},
      {none, 80, false, false},    {key, 1, true, false},
  };
  std::vector<circuit_t *> expected;
  for (const auto &c : cases) {
    origin_circuit_t *o = origin();
    o->base_.state = CIRCUIT_STATE_CHAN_WAIT;
    o->base_.n_hop = info_for(c.id);
    o->base_.n_hop->port = c.port;
    smartlist_add(circuit_get_pending_chans_list(), o);
    if (c.marked)
      circuit_mark_for_close(&o->base_, END_CIRC_REASON_FINISHED);
    if (c.served)
      expected.push_back(&o->base_);
  }
  smartlist_t *out = smartlist_new();
  circuit_get_all_pending_on_channel(out, ch);
  std::vector<circuit_t *> got;
  SMARTLIST_FOREACH(out, circuit_t *, c, got.push_back(c));
  EXPECT_EQ(got, expected);
  smartlist_free(out);

  LogCapture log(LOG_DEBUG);
  EXPECT_EQ(circuit_count_pending_on_channel(ch), 2);
  EXPECT_TRUE(log.contains("or_conn to canonical peer:9001, 2 pending circs"));
  smartlist_clear(circuit_get_pending_chans_list());
}

TEST_F(CircuitLookup, GuardWaitCandidates)
{
  origin_circuit_t *waiting = origin();
  waiting->base_.state = CIRCUIT_STATE_GUARD_WAIT;
  // Nobody waits on other guards: the guards are not asked.
  EXPECT_EQ(circuit_find_circuits_to_upgrade_from_guard_wait(), nullptr);
  EXPECT_EQ(guards_upgrade_calls, 0);

  smartlist_add(circuit_get_pending_other_guards_list(), waiting);
  EXPECT_EQ(circuit_find_circuits_to_upgrade_from_guard_wait(), nullptr);
  EXPECT_EQ(guards_upgrade_calls, 1);
  guards_upgrade_answer = 1;
  smartlist_t *up = circuit_find_circuits_to_upgrade_from_guard_wait();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(smartlist_len(up), 1);
  EXPECT_EQ(smartlist_get(up, 0), waiting);
  smartlist_free(up);
  smartlist_clear(circuit_get_pending_other_guards_list());
}

TEST_F(CircuitLookup, ReuseRefusesEachUnfitCircuit)
{
  install_nodes();
  routerset_t *exclude = routerset_new();
  ASSERT_EQ(routerset_parse(exclude, ("$" + dirgen::hex(relays_[0].identity)).c_str(), "test"),
            0);
  using Spoil = std::function<void(origin_circuit_t *)>;
  struct Case {
    const char *name;
    Spoil spoil;
    int target = -1;  // relay index of the new hop, -1 for none
    int flags = 0;
  };
  const Case cases[] = {
      {"fit", [](origin_circuit_t *) {}},
      {"fit for a hop outside its ring", [](origin_circuit_t *) {}, 1},
      {"not open", [](origin_circuit_t *c) { c->base_.state = CIRCUIT_STATE_BUILDING; }},
      {"marked", [](origin_circuit_t *c) { circuit_mark_for_close(&c->base_, 0); }},
      {"another purpose", [](origin_circuit_t *c) { c->base_.purpose = CIRCUIT_PURPOSE_TESTING; }},
      {"dirty", [](origin_circuit_t *c) { c->base_.timestamp_dirty = 1; }},
      {"another length", [](origin_circuit_t *c) { c->build_state->desired_path_len = 4; }},
      {"its guard cannot succeed", [](origin_circuit_t *) { guard_could_succeed = 0; }},
      {"no uptime", [](origin_circuit_t *) {}, -1, CIRCLAUNCH_NEED_UPTIME},
      {"no capacity", [](origin_circuit_t *) {}, -1, CIRCLAUNCH_NEED_CAPACITY},
      {"not internal", [](origin_circuit_t *) {}, -1, CIRCLAUNCH_IS_INTERNAL},
      {"internal", [](origin_circuit_t *c) { c->build_state->is_internal = 1; }},
      {"unusable", [](origin_circuit_t *c) { c->unusable_for_new_conns = 1; }},
      {"no RELAY_EARLY left", [](origin_circuit_t *c) { c->remaining_relay_early_cells = 0; }},
      {"one hop", [](origin_circuit_t *c) { c->build_state->onehop_tunnel = 1; }},
      {"isolated", [](origin_circuit_t *c) { c->isolation_values_set = 1; }},
      {"the new hop is in its ring", [](origin_circuit_t *) {}, 2},
      {"the new hop shares a /16 with one in its ring",
       [](origin_circuit_t *) { get_options_mutable()->EnforceDistinctSubnets = 1; }, 1},
      {"a hop is excluded",
       [exclude](origin_circuit_t *) { get_options_mutable()->ExcludeNodes = exclude; }},
      {"its exit cannot be a rendezvous point",
       [this](origin_circuit_t *c) { c->build_state->chosen_exit = info_for(relay_id(3)); }, -1,
       CIRCLAUNCH_IS_V3_RP},
      {"fit as a rendezvous point",
       [this](origin_circuit_t *c) { c->build_state->chosen_exit = info_for(relay_id(2)); }, -1,
       CIRCLAUNCH_IS_V3_RP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool fit = std::string(c.name).rfind("fit", 0) == 0;
    guard_could_succeed = 1;
    get_options_mutable()->EnforceDistinctSubnets = 0;
    get_options_mutable()->ExcludeNodes = nullptr;
    // Relays 0, 2 and 3 make the ring; relay 1 shares a /16 with relay 0.
    origin_circuit_t *circ = candidate({0, 2, 3});
    c.spoil(circ);
    extend_info_t *target = c.target >= 0 ? info_for(relay_id(c.target)) : nullptr;
    EXPECT_EQ(circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, target, c.flags),
              fit ? circ : nullptr);
    extend_info_free(target);
    if (!circ->base_.marked_for_close)
      circuit_mark_for_close(&circ->base_, 0);
    circuit_close_all_marked();
  }
  get_options_mutable()->ExcludeNodes = exclude;
}

// Without a need for uptime, circuits with uptime are kept for those who
// need it: the first without wins, else the last with; with the need, the
// first fit.
TEST_F(CircuitLookup, ReuseOrderFollowsUptime)
{
  install_nodes();
  struct {
    const char *name;
    std::vector<bool> uptime;
    int flags;
    int chosen;
  } cases[] = {
      {"first without uptime", {true, false, false}, 0, 1},
      {"all with uptime: the last", {true, true, true}, 0, 2},
      {"uptime asked: the first", {false, true, true}, CIRCLAUNCH_NEED_UPTIME, 1},
      {"uptime asked, all have it", {true, true, true}, CIRCLAUNCH_NEED_UPTIME, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<origin_circuit_t *> circs;
    for (bool up : c.uptime) {
      circs.push_back(candidate());
      circs.back()->build_state->need_uptime = up;
    }
    EXPECT_EQ(circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, nullptr, c.flags),
              circs[size_t(c.chosen)]);
    circuit_free_all();
  }
}

TEST_F(CircuitLookup, OnionServiceRoles)
{
  auto with_rend = [](origin_circuit_t *c, const char *addr, uint8_t cookie, uint8_t pk) {
    c->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
    strlcpy(TO_REND_DATA_V2(c->rend_data)->onion_address, addr, sizeof(TO_REND_DATA_V2(c->rend_data)->onion_address));
    memset(c->rend_data->rend_cookie, cookie, REND_COOKIE_LEN);
    memset(TO_REND_DATA_V2(c->rend_data)->rend_pk_digest, pk, sizeof(TO_REND_DATA_V2(c->rend_data)->rend_pk_digest));
    return c;
  };
  origin_circuit_t *other_cookie =
      with_rend(origin(CIRCUIT_PURPOSE_C_REND_READY), "abcdefghijklmnop", 2, 0);
  origin_circuit_t *ready =
      with_rend(origin(CIRCUIT_PURPOSE_C_REND_READY), "ABCDEFGHIJKLMNOP", 1, 0);
  rend_data_v2_t wanted_v2{};
  wanted_v2.base_.version = 2;
  rend_data_t &wanted = wanted_v2.base_;
  strlcpy(wanted_v2.onion_address, "abcdefghijklmnop", sizeof(wanted_v2.onion_address));
  memset(wanted.rend_cookie, 1, REND_COOKIE_LEN);
  // The address is compared without case.
  EXPECT_EQ(circuit_get_ready_rend_circ_by_rend_data(&wanted), ready);
  circuit_mark_for_close(&ready->base_, 0);
  EXPECT_EQ(circuit_get_ready_rend_circ_by_rend_data(&wanted), nullptr);
  (void)other_cookie;

  origin_circuit_t *intro1 = origin(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  origin_circuit_t *rp1 = origin(CIRCUIT_PURPOSE_S_CONNECT_REND);
  origin(CIRCUIT_PURPOSE_S_INTRO)->base_.state = CIRCUIT_STATE_BUILDING;
  origin_circuit_t *intro2 = origin(CIRCUIT_PURPOSE_S_INTRO);
  origin_circuit_t *rp2 = origin(CIRCUIT_PURPOSE_S_REND_JOINED);
  EXPECT_EQ(circuit_get_next_service_intro_circ(nullptr), intro1);
  EXPECT_EQ(circuit_get_next_service_intro_circ(intro1), intro2);
  EXPECT_EQ(circuit_get_next_service_intro_circ(intro2), nullptr);
  EXPECT_EQ(circuit_get_next_service_rp_circ(nullptr), rp1);
  EXPECT_EQ(circuit_get_next_service_rp_circ(rp1), rp2);
  EXPECT_EQ(circuit_get_next_service_rp_circ(rp2), nullptr);

  origin_circuit_t *pk7 = with_rend(origin(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO), "x", 0, 7);
  uint8_t digest[20];
  memset(digest, 7, sizeof(digest));
  EXPECT_EQ(circuit_get_next_by_pk_and_purpose(nullptr, digest, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO),
            pk7);
  EXPECT_EQ(circuit_get_next_by_pk_and_purpose(nullptr, nullptr,
                                               CIRCUIT_PURPOSE_S_ESTABLISH_INTRO),
            intro1);
  EXPECT_EQ(circuit_get_next_by_pk_and_purpose(pk7, digest, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO),
            nullptr);
}

TEST_F(CircuitLookup, DumpByConnectionLinesByteForByte)
{
  channel_t *ch = chan();
  origin_circuit_t *o = origin();
  circuit_set_n_circid_chan(&o->base_, 0x80000001, ch);
  o->base_.timestamp_began.tv_sec = 1234;
  or_circuit_t *r = or_circuit_new(0x77, ch);
  r->base_.purpose = CIRCUIT_PURPOSE_OR;
  r->base_.state = CIRCUIT_STATE_CHAN_WAIT;
  r->base_.n_circ_id = 5;
  r->base_.timestamp_began.tv_sec = 99;

  edge_connection_t *ap = &entry_connection_new(CONN_TYPE_AP, AF_INET)->edge_;
  edge_connection_t *exit = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  conns_ = {&ap->base_, &exit->base_};
  ap->base_.conn_array_index = 3;
  exit->base_.conn_array_index = 4;
  o->p_streams = ap;
  r->n_streams = exit;
  // A marked circuit is left out.
  origin_circuit_t *marked = origin();
  marked->p_streams = ap;
  circuit_mark_for_close(&marked->base_, 0);

  LogCapture log(LOG_INFO);
  circuit_dump_by_conn(&ap->base_, LOG_INFO);
  circuit_dump_by_conn(&exit->base_, LOG_INFO);
  circuit_dump_by_conn(nullptr, LOG_INFO);
  std::vector<std::string> lines;
  for (const CapturedLog &m : log.messages())
    lines.push_back(message_text(m));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Conn 3 has App-ward circuit: circID 0 (other side 2147483649), state 4 "
                       "(open), born 1234:",
                       // The origin circuit's path follows; it has no hops.
                       "exit circ (length 0):",
                       "Conn 4 has Exit-ward circuit: circID 5 (other side 119), state 2 "
                       "(connecting to server), born 99:",
                   }));
  o->p_streams = nullptr;
  marked->p_streams = nullptr;
  r->n_streams = nullptr;
}
