#include "core/or/circuitbuild.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion.h"
#include "core/or/circuit_fixture.h"
#include "core/or/circuit_world.h"
#include "core/or/circuituse.h"
#include "core/or/extend_info.h"
#include "core/or/relay_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

int guard_answer = 1;
// Circuits hold a guard state only as an opaque pointer here.
alignas(8) char dummy_guard_state[64];

class CircuitBuildTest : public CircuitsOnChannels {
 protected:
  void SetUp() override
  {
    saved_options_ = *get_options();
    get_options_mutable()->MaxMemInQueues = uint64_t(1) << 30;
    get_options_mutable()->MaxMemInQueues_low_threshold = uint64_t(3) << 28;
    saved_hooks_ = *circuitbuild_hooks();
    saved_list_hooks_ = *circuitlist_hooks();
    circuitbuild_hooks_t *h = circuitbuild_hooks();
    h->pathbias_count_build_attempt = [](origin_circuit_t *) { return 0; };
    h->pathbias_count_build_success = [](origin_circuit_t *) {};
    h->check_whether_orport_reachable = [](const or_options_t *) { return 1; };
    h->entry_guard_succeeded = [](circuit_guard_state_t **) { return guard_answer; };
    circuitlist_hooks()->entry_guard_cancel = [](circuit_guard_state_t **gs) { *gs = nullptr; };
    guard_answer = 1;
    update_approx_time(time(nullptr));
  }
  void TearDown() override
  {
    *circuitbuild_hooks() = saved_hooks_;
    CircuitsOnChannels::TearDown();
    *circuitlist_hooks() = saved_list_hooks_;
    *get_options_mutable() = saved_options_;
  }
  static create_cell_t fast_request()
  {
    create_cell_t cc;
    const uint8_t skin[20] = {1};
    create_cell_init(&cc, CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, sizeof(skin), skin);
    return cc;
  }
  // An origin circuit waiting to send its first handshake on `c`.
  origin_circuit_t *first_hop_on(channel_t *c)
  {
    origin_circuit_t *o = origin();
    CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
    o->base_.n_chan = c;
    return o;
  }
  static void set_identity(uint8_t *dst, uint8_t fill) { memset(dst, fill, DIGEST_LEN); }

  or_options_t saved_options_;
  circuitbuild_hooks_t saved_hooks_;
  circuitlist_hooks_t saved_list_hooks_;
};

TEST_F(CircuitBuildTest, CircuitIdsComeFromOurHalf)
{
  struct Case {
    int wide;
    circ_id_type_t type;
    circid_t lo, hi;
  };
  const Case cases[] = {
      {0, CIRC_ID_TYPE_HIGHER, 0x8001, 0xFFFF},
      {1, CIRC_ID_TYPE_HIGHER, 0x80000001u, 0xFFFFFFFFu},
      {0, CIRC_ID_TYPE_LOWER, 0x0001, 0x7FFF},
      {1, CIRC_ID_TYPE_LOWER, 0x00000001u, 0x7FFFFFFFu},
  };
  const create_cell_t request = fast_request();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "wide " << c.wide << " type " << int(c.type));
    channel_t *ch = chan(c.wide);
    ch->circ_id_type = c.type;
    for (int i = 0; i < 200; ++i) {
      or_circuit_t *rc = relay();
      rc->base_.n_chan = ch;
      ASSERT_EQ(circuit_deliver_create_cell(&rc->base_, &request, 1), 0);
      const circid_t id = rc->base_.n_circ_id;
      ASSERT_GE(id, c.lo);
      ASSERT_LE(id, c.hi);
      EXPECT_EQ(circuit_get_by_circid_channel(id, ch), &rc->base_);
    }
  }
}

TEST_F(CircuitBuildTest, ChannelWithoutIdentityCannotOriginate)
{
  channel_t *ch = chan();
  ch->circ_id_type = CIRC_ID_TYPE_NEITHER;
  or_circuit_t *rc = relay();
  rc->base_.n_chan = ch;
  const create_cell_t request = fast_request();
  EXPECT_EQ(circuit_deliver_create_cell(&rc->base_, &request, 1), -1);
  EXPECT_EQ(rc->base_.n_chan, nullptr);
  EXPECT_EQ(rc->base_.n_circ_id, 0u);
}

TEST_F(CircuitBuildTest, FullIdSpaceFailsTheCircuitAndWarnsOncePerLimit)
{
  LogCapture log;
  channel_t *ch = chan(0);
  ch->circ_id_type = CIRC_ID_TYPE_LOWER;
  for (circid_t id = 1; id <= 0x7FFF; ++id)
    channel_mark_circid_unusable(ch, id);
  const create_cell_t request = fast_request();
  auto count_long_warnings = [&] {
    int n = 0;
    for (const auto &m : log.messages())
      n += m.msg.find("No unused circIDs found on channel without wide circID support") !=
           std::string::npos;
    return n;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    or_circuit_t *rc = relay();
    rc->base_.n_chan = ch;
    EXPECT_EQ(circuit_deliver_create_cell(&rc->base_, &request, 1), -1);
    EXPECT_EQ(rc->base_.n_chan, nullptr);
  }
  EXPECT_EQ(count_long_warnings(), 1);
  EXPECT_TRUE(log.contains("Found 0 circuit IDs in use by circuits, and 64 with pending destroy"));
  for (circid_t id = 1; id <= 0x7FFF; ++id)
    channel_mark_circid_usable(ch, id);
}

TEST_F(CircuitBuildTest, FirstHandshakeFollowsTheHopsKeys)
{
  curve25519_keypair_t ntor;
  ASSERT_EQ(curve25519_keypair_generate(&ntor, 0), 0);
  struct Case {
    const char *what;
    bool ntor_key;
    bool rsa_key;
    uint8_t purpose;
    bool public_relay;
    uint8_t command;
  };
  const Case cases[] = {
      {"no onion key (bridge by address)", false, false, CIRCUIT_PURPOSE_C_GENERAL, false,
       CELL_CREATE_FAST},
      {"ntor key, client", true, false, CIRCUIT_PURPOSE_C_GENERAL, false, CELL_CREATE2},
      {"ntor key, public relay", true, false, CIRCUIT_PURPOSE_C_GENERAL, true, CELL_CREATE2},
      {"TAP key where TAP is not allowed", false, true, CIRCUIT_PURPOSE_C_GENERAL, false,
       CELL_CREATE_FAST},
      {"TAP key, introducing", false, true, CIRCUIT_PURPOSE_C_INTRODUCING, false, CELL_CREATE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    get_options_mutable()->ORPort_set = c.public_relay;
    channel_t *ch = chan();
    ch->circ_id_type = CIRC_ID_TYPE_HIGHER;
    origin_circuit_t *o = first_hop_on(ch);
    o->base_.purpose = c.purpose;
    extend_info_t *ei = o->cpath->extend_info;
    set_identity(ei->identity_digest, 0x11);
    if (c.ntor_key)
      ei->curve25519_onion_key = ntor.pubkey;
    if (c.rsa_key) {
      ei->onion_key = crypto_pk_new();
      ASSERT_EQ(crypto_pk_generate_key(ei->onion_key), 0);
    }
    ASSERT_EQ(circuit_send_next_onion_skin(o), 0);
    EXPECT_EQ(o->cpath->state, CPATH_STATE_AWAITING_KEYS);
    cell_t cell = pop_cell(&o->base_.n_chan_cells);
    EXPECT_EQ(cell.command, c.command);
  }
}

TEST_F(CircuitBuildTest, WaitingCircuitsGoOnOrCloseWithTheirChannel)
{
  struct Case {
    const char *what;
    int status;
    int close_origin;
    bool origin;
    bool expect_closed;
  };
  const Case cases[] = {
      {"opened, origin", 1, 0, true, false},
      {"opened, relayed", 1, 0, false, false},
      {"failed, origin", 0, 0, true, true},
      {"failed, relayed", 0, 0, false, true},
      {"deprecated for origin circuits", 1, 1, true, true},
      {"deprecated, relayed still sent", 1, 1, false, false},
  };
  uint8_t fill = 0x20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    channel_t *ch = chan();
    ch->circ_id_type = CIRC_ID_TYPE_HIGHER;
    uint8_t id[DIGEST_LEN];
    set_identity(id, ++fill);
    channel_set_identity_digest(ch, reinterpret_cast<const char *>(id), nullptr);
    circuit_t *waiting;
    if (c.origin) {
      origin_circuit_t *o = origin();
      CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
      waiting = &o->base_;
    } else {
      or_circuit_t *rc = relay();
      const create_cell_t request = fast_request();
      rc->base_.n_chan_create_cell =
          static_cast<create_cell_t *>(zub_memdup(&request, sizeof(request)));
      waiting = &rc->base_;
    }
    waiting->n_hop = zub_new_zero<extend_info_t>();
    set_identity(waiting->n_hop->identity_digest, fill);
    circuit_set_state(waiting, CIRCUIT_STATE_CHAN_WAIT);
    // A circuit waiting for another relay is not touched.
    origin_circuit_t *other = origin();
    other->base_.n_hop = zub_new_zero<extend_info_t>();
    set_identity(other->base_.n_hop->identity_digest, 0x7F);
    circuit_set_state(&other->base_, CIRCUIT_STATE_CHAN_WAIT);

    circuit_n_chan_done(ch, c.status, c.close_origin);
    EXPECT_EQ(waiting->marked_for_close != 0, c.expect_closed);
    if (c.expect_closed) {
      EXPECT_EQ(waiting->marked_for_close_orig_reason, END_CIRC_REASON_CHANNEL_CLOSED);
    } else {
      EXPECT_EQ(waiting->n_chan, ch);
      EXPECT_EQ(waiting->n_hop, nullptr);
      EXPECT_EQ(waiting->n_chan_cells.n, 1);
      EXPECT_EQ(waiting->state, c.origin ? CIRCUIT_STATE_BUILDING : CIRCUIT_STATE_OPEN);
      EXPECT_EQ(waiting->n_chan_create_cell, nullptr);
    }
    EXPECT_FALSE(other->base_.marked_for_close);
    EXPECT_EQ(other->base_.state, CIRCUIT_STATE_CHAN_WAIT);
    circuit_mark_for_close(&other->base_, END_CIRC_REASON_FINISHED);
  }
}

// A circuit whose every hop is open, about to finish its build.
TEST_F(CircuitBuildTest, EndOfBuildFollowsTheGuard)
{
  struct Case {
    int guard;  // the guard's answer; 2: no guard state
    uint8_t state;
    int result;
  };
  const Case cases[] = {
      {1, CIRCUIT_STATE_OPEN, 0},
      {0, CIRCUIT_STATE_GUARD_WAIT, 0},
      {-1, CIRCUIT_STATE_BUILDING, -END_CIRC_REASON_INTERNAL},
      {2, CIRCUIT_STATE_OPEN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.guard);
    guard_answer = c.guard;
    origin_circuit_t *o = origin();
    CircuitWorld::add_hop(o, CPATH_STATE_OPEN);
    circuit_set_state(&o->base_, CIRCUIT_STATE_BUILDING);
    if (c.guard != 2)
      o->guard_state = reinterpret_cast<circuit_guard_state_t *>(dummy_guard_state);
    EXPECT_EQ(circuit_send_next_onion_skin(o), c.result);
    EXPECT_EQ(o->base_.state, c.state);
  }
}

TEST_F(CircuitBuildTest, GuardWaitCircuitsOpenOnUpgrade)
{
  guard_answer = 0;
  origin_circuit_t *o = origin();
  CircuitWorld::add_hop(o, CPATH_STATE_OPEN);
  circuit_set_state(&o->base_, CIRCUIT_STATE_BUILDING);
  o->guard_state = reinterpret_cast<circuit_guard_state_t *>(dummy_guard_state);
  ASSERT_EQ(circuit_send_next_onion_skin(o), 0);
  ASSERT_EQ(o->base_.state, CIRCUIT_STATE_GUARD_WAIT);

  circuitlist_hooks()->entry_guards_upgrade_waiting_circuits = [](const smartlist_t *all,
                                                                  smartlist_t *out) {
    for (int i = 0; i < smartlist_len(all); ++i) {
      auto *c = static_cast<origin_circuit_t *>(smartlist_get(all, i));
      if (c->base_.state == CIRCUIT_STATE_GUARD_WAIT)
        smartlist_add(out, c);
    }
    return smartlist_len(out) > 0 ? 1 : 0;
  };
  LogCapture log;
  circuit_upgrade_circuits_from_guard_wait();
  EXPECT_EQ(o->base_.state, CIRCUIT_STATE_OPEN);
  EXPECT_TRUE(log.contains("Upgrading 1 circuits from 'waiting for better guard' to 'open'."));
}

TEST_F(CircuitBuildTest, ReplyWhenEveryHopIsOpenClosesWithProtocolError)
{
  LogCapture log;
  origin_circuit_t *o = origin();
  CircuitWorld::add_hop(o, CPATH_STATE_OPEN);
  created_cell_t reply;
  memset(&reply, 0, sizeof(reply));
  EXPECT_EQ(circuit_finish_handshake(o, &reply), -END_CIRC_REASON_ZUBPROTOCOL);
  EXPECT_TRUE(log.contains("got extended when circ already built? Closing."));
}

TEST_F(CircuitBuildTest, TruncatedClosesTheWholeCircuit)
{
  origin_circuit_t *o = origin();
  CircuitWorld::add_hop(o, CPATH_STATE_OPEN);
  CircuitWorld::add_hop(o, CPATH_STATE_OPEN);
  EXPECT_EQ(circuit_truncated(o, END_CIRC_REASON_CONNECTFAILED), 0);
  EXPECT_TRUE(o->base_.marked_for_close);
  EXPECT_EQ(o->base_.marked_for_close_orig_reason,
            END_CIRC_REASON_CONNECTFAILED | END_CIRC_REASON_FLAG_REMOTE);
}

uint8_t last_sent_command = 0;
crypt_path_t *last_sent_layer = nullptr;

// An open circuit lengthened by one hop sends EXTEND2 to its old last
// hop; a hop it cannot reach closes it.
TEST_F(CircuitBuildTest, ExtendingToANewExit)
{
  relay_hooks()->send_recorder = [](streamid_t, circuit_t *, uint8_t command, const char *,
                                     size_t, crypt_path_t *layer) {
    last_sent_command = command;
    last_sent_layer = layer;
  };
  curve25519_keypair_t ntor;
  ASSERT_EQ(curve25519_keypair_generate(&ntor, 0), 0);
  struct Case {
    bool ipv4;
    int result;
  };
  const Case cases[] = {{true, 0}, {false, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ipv4);
    last_sent_command = 0;
    origin_circuit_t *o = origin();
    o->build_state = zub_new_zero<cpath_build_state_t>();
    o->build_state->desired_path_len = 1;
    CircuitWorld::add_hop(o, CPATH_STATE_OPEN);
    circuit_set_state(&o->base_, CIRCUIT_STATE_OPEN);
    extend_info_t *exit = zub_new_zero<extend_info_t>();
    set_identity(exit->identity_digest, 0x33);
    exit->curve25519_onion_key = ntor.pubkey;
    if (c.ipv4)
      zub_addr_from_ipv4n(&exit->addr, htonl(0x01020304));
    else
      zub_addr_parse(&exit->addr, "::1");
    exit->port = 9001;
    EXPECT_EQ(circuit_extend_to_new_exit(o, exit), c.result);
    extend_info_free(exit);
    EXPECT_EQ(circuit_get_cpath_len(o), 2);
    if (c.result == 0) {
      EXPECT_EQ(last_sent_command, RELAY_COMMAND_EXTEND2);
      EXPECT_EQ(last_sent_layer, o->cpath);
      EXPECT_EQ(o->cpath->next->state, CPATH_STATE_AWAITING_KEYS);
      EXPECT_EQ(o->base_.state, CIRCUIT_STATE_BUILDING);
    } else {
      EXPECT_EQ(last_sent_command, 0);
      EXPECT_EQ(o->base_.marked_for_close_orig_reason, END_CIRC_REASON_INTERNAL);
    }
  }
  relay_hooks()->send_recorder = nullptr;
}

TEST_F(CircuitBuildTest, PathTexts)
{
  origin_circuit_t *o = origin();
  circuit_set_state(&o->base_, CIRCUIT_STATE_BUILDING);
  const uint8_t ids[3][DIGEST_LEN] = {{0xAA}, {0xBB}, {0xCC}};
  CircuitWorld::add_hop(o, CPATH_STATE_OPEN, ids[0]);
  CircuitWorld::add_hop(o, CPATH_STATE_AWAITING_KEYS, ids[1]);
  CircuitWorld::add_hop(o, CPATH_STATE_CLOSED, ids[2]);
  strcpy(o->cpath->prev->extend_info->nickname, "exitnick");
  o->build_state = zub_new_zero<cpath_build_state_t>();
  o->build_state->desired_path_len = 3;
  o->build_state->chosen_exit = zub_new_zero<extend_info_t>();
  strcpy(o->build_state->chosen_exit->nickname, "exitnick");

  const std::string a = "$AA00000000000000000000000000000000000000";
  const std::string b = "$BB00000000000000000000000000000000000000";
  const std::string c = "$CC00000000000000000000000000000000000000";
  struct Case {
    int verbose;
    std::string expected;
  };
  const Case cases[] = {
      {1, "exit circ (length 3, last hop exitnick): " + a + "(open) " + b +
              "(waiting for keys) " + c + "(closed)"},
      {0, a},
  };
  for (const Case &k : cases) {
    char *s = circuit_list_path(o, k.verbose);
    EXPECT_EQ(std::string(s), k.expected);
    zub_free(s);
  }
  // Verbose names take a legal nickname of a relay the node list lacks.
  o->cpath->state = CPATH_STATE_OPEN;
  o->cpath->next->state = CPATH_STATE_OPEN;
  o->cpath->prev->state = CPATH_STATE_OPEN;
  char *s = circuit_list_path_for_controller(o);
  EXPECT_EQ(std::string(s), a + "," + b + "," + c + "~exitnick");
  zub_free(s);
}

TEST(ClockJump, TextsBySeverityAndDirection)
{
  struct Case {
    int64_t seconds;
    bool idle;
    bool relay;
    int severity;
    const char *text;
  };
  const Case cases[] = {
      {-120, false, false, LOG_NOTICE,
       "Your system clock just jumped 120 seconds backward; assuming established circuits no "
       "longer work."},
      {300, false, true, LOG_WARN,
       "Your system clock just jumped 300 seconds forward; assuming established circuits no "
       "longer work."},
      {4000, true, false, LOG_NOTICE,
       "Zub has been idle for 4000 seconds; assuming established circuits no longer work."},
  };
  const or_options_t saved = *get_options();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    get_options_mutable()->ORPort_set = c.relay;
    LogCapture log;
    circuit_note_clock_jumped(c.seconds, c.idle);
    bool found = false;
    for (const auto &m : log.messages())
      found |= m.severity == c.severity && m.msg.find(c.text) != std::string::npos;
    EXPECT_TRUE(found);
  }
  *get_options_mutable() = saved;
}

}  // namespace
