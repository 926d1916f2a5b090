// Circuit objects: identifiers, RELAY_EARLY budgets, waiting lists, texts,
// the idle-timeout choice, the release order and the consistency checks.
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitstats.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/circuit_world.h"
#include "core/or/fake_channel.h"
#include "core/or/scheduler_env.h"
#include "feature/client/entrynodes.h"
#include "feature/rend/rendcommon.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> calls;

int cbt_disabled = 0;
int cbt_needs = 1;
int predicted_remaining = 0;
int rec_cbt_disabled(const or_options_t *) { return cbt_disabled; }
int rec_cbt_needs(const circuit_build_times_t *) { return cbt_needs; }
void rec_update_last_circ(circuit_build_times_t *) { calls.push_back("last_circ"); }
int rec_predicted(time_t) { return predicted_remaining; }
void rec_buffer_stats(circuit_t *, time_t) { calls.push_back("buffer_stats"); }

// What the release hooks saw of the circuit when they ran.
circuit_t *watched = nullptr;
std::string watch_state()
{
  if (!watched)
    return "";
  const bool listed = smartlist_contains(circuit_get_global_list(), watched);
  const bool paired = watched->n_chan != nullptr;
  return std::string(listed ? " listed" : " unlisted") + (paired ? " paired" : " unpaired");
}
void rec_hs_cleanup(circuit_t *) { calls.push_back("hs_cleanup" + watch_state()); }
void rec_guard_cancel(circuit_guard_state_t **state)
{
  calls.push_back("guard_cancel" + watch_state());
  circuit_guard_state_free(*state);
}
void rec_rend_free(rend_data_t *data)
{
  calls.push_back("rend_free" + watch_state());
  rend_data_free_(data);  // the record owns its directory list
}
void rec_ident_free(hs_ident_circuit_t *ident)
{
  calls.push_back("ident_free" + watch_state());
  zub_free(ident);
}

class CircuitTest : public testing::Test {
 protected:
  SchedulerEnv sched_;  // the real scheduler hears of closing channels
  void SetUp() override
  {
    saved_hooks_ = *circuitlist_hooks();
    circuitlist_hooks()->hs_circ_cleanup = rec_hs_cleanup;
    circuitlist_hooks()->entry_guard_cancel = rec_guard_cancel;
    circuitlist_hooks()->rend_data_free = rec_rend_free;
    circuitlist_hooks()->hs_ident_circuit_free = rec_ident_free;
    circuitlist_hooks()->circuit_build_times_disabled = rec_cbt_disabled;
    circuitlist_hooks()->circuit_build_times_needs_circuits = rec_cbt_needs;
    circuitlist_hooks()->circuit_build_times_update_last_circ = rec_update_last_circ;
    circuitlist_hooks()->predicted_ports_prediction_time_remaining = rec_predicted;
    circuitlist_hooks()->rep_hist_buffer_stats_add_circ = rec_buffer_stats;
    circuitlist_hooks()->circuit_build_failed = [](origin_circuit_t *) {};
    circuitlist_hooks()->rep_hist_note_bytes_written = [](uint64_t, time_t) {};
    cbt_disabled = 0;
    cbt_needs = 1;
    predicted_remaining = 0;
    calls.clear();
    watched = nullptr;
    update_approx_time(2000000);
  }
  void TearDown() override
  {
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    for (FakeChannel *f : chans_)
      free_chan(f);
    chan_circid_map_free_all();
    smartlist_clear(circuit_get_pending_chans_list());
    smartlist_clear(circuit_get_pending_other_guards_list());
    smartlist_clear(circuit_get_pending_close_list());
    *circuitlist_hooks() = saved_hooks_;
    update_approx_time(0);
  }

  channel_t *chan()
  {
    chans_.push_back(fake_channel_new());
    channel_t *c = base(chans_.back());
    c->state = CHANNEL_STATE_OPEN;
    return c;
  }
  static void free_chan(FakeChannel *f)
  {
    channel_t *c = base(f);
    c->state = CHANNEL_STATE_ERROR;
    c->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    channel_free_(c);
  }
  origin_circuit_t *origin(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
  {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = purpose;
    return c;
  }
  or_circuit_t *relay(circid_t id = 0, channel_t *p_chan = nullptr)
  {
    or_circuit_t *c = or_circuit_new(id, p_chan);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    return c;
  }

  circuitlist_hooks_t saved_hooks_;
  std::vector<FakeChannel *> chans_;
};

}  // namespace

TEST_F(CircuitTest, IdentifiersStartAtOne)
{
  // A fresh process numbers its first origin circuit 1.
  EXPECT_EXIT(
      {
        origin_circuit_t *a = origin_circuit_new();
        origin_circuit_t *b = origin_circuit_new();
        _exit(a->global_identifier == 1 && b->global_identifier == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  origin_circuit_t *a = origin();
  origin_circuit_t *b = origin();
  EXPECT_EQ(b->global_identifier, a->global_identifier + 1);
  EXPECT_NE(a->global_identifier, 0u);
}

TEST_F(CircuitTest, RelayEarlyBudgets)
{
  std::set<unsigned> seen;
  for (int i = 0; i < 200; ++i) {
    origin_circuit_t *c = origin();
    seen.insert(c->remaining_relay_early_cells);
    circuit_free_(&c->base_);
  }
  EXPECT_EQ(seen, (std::set<unsigned>{7, 8}));
  or_circuit_t *r = relay();
  EXPECT_EQ(r->remaining_relay_early_cells, 8u);
  EXPECT_EQ(r->base_.deliver_window, 1000);
  EXPECT_EQ(r->base_.package_window, 1000);
}

TEST_F(CircuitTest, RegistryKeepsIndexes)
{
  origin_circuit_t *a = origin(), *b = origin(), *c = origin();
  smartlist_t *all = circuit_get_global_list();
  smartlist_t *origins = circuit_get_global_origin_circuit_list();
  for (origin_circuit_t *x : {a, b, c}) {
    EXPECT_EQ(smartlist_get(all, x->base_.global_circuitlist_idx), x);
    EXPECT_EQ(smartlist_get(origins, x->global_origin_circuit_list_idx), x);
  }
  // The last one leaves without moving anyone; another leaves its slot to
  // the last.
  const int a_idx = a->base_.global_circuitlist_idx;
  circuit_free_(&c->base_);
  EXPECT_EQ(a->base_.global_circuitlist_idx, a_idx);
  circuit_free_(&a->base_);
  EXPECT_EQ(b->base_.global_circuitlist_idx, a_idx);
  EXPECT_EQ(smartlist_get(all, a_idx), b);
  EXPECT_EQ(smartlist_get(origins, b->global_origin_circuit_list_idx), b);
}

TEST_F(CircuitTest, WaitingLists)
{
  origin_circuit_t *c = origin();
  circuit_t *circ = &c->base_;
  smartlist_t *chans = circuit_get_pending_chans_list();
  smartlist_t *guards = circuit_get_pending_other_guards_list();
  struct Step {
    uint8_t state;
    bool on_chans, on_guards;
  } steps[] = {
      {CIRCUIT_STATE_CHAN_WAIT, true, false},  {CIRCUIT_STATE_CHAN_WAIT, true, false},
      {CIRCUIT_STATE_GUARD_WAIT, false, true}, {CIRCUIT_STATE_CHAN_WAIT, true, false},
      {CIRCUIT_STATE_OPEN, false, false},      {CIRCUIT_STATE_GUARD_WAIT, false, true},
      {CIRCUIT_STATE_BUILDING, false, false},
  };
  for (const Step &s : steps) {
    circuit_set_state(circ, s.state);
    EXPECT_EQ(circ->state, s.state);
    EXPECT_EQ(smartlist_contains(chans, circ), s.on_chans) << int(s.state);
    EXPECT_EQ(smartlist_contains(guards, circ), s.on_guards) << int(s.state);
    EXPECT_LE(smartlist_len(chans) + smartlist_len(guards), 1);
  }
}

TEST_F(CircuitTest, StateAndPurposeTexts)
{
  const char *states[] = {"doing handshakes", "processing the onion", "connecting to server",
                          "waiting to see how other guards perform", "open"};
  for (int s = 0; s < 5; ++s)
    EXPECT_STREQ(circuit_state_to_string(s), states[s]);
  {
    LogCapture log(LOG_WARN);
    EXPECT_STREQ(circuit_state_to_string(5), "unknown state [5]");
    EXPECT_STREQ(circuit_state_to_string(-3), "unknown state [-3]");
    EXPECT_EQ(log.count("Unknown circuit state"), 2);
  }

  struct Row {
    uint8_t purpose;
    const char *text, *controller, *hs_state;
  } rows[] = {
      {1, "Circuit at relay", "SERVER", nullptr},
      {2, "Acting as intro point", "SERVER", "OR_HSSI_ESTABLISHED"},
      {3, "Acting as rendezvous (pending)", "SERVER", "OR_HSCR_ESTABLISHED"},
      {4, "Acting as rendezvous (established)", "SERVER", "OR_HS_R_JOINED"},
      {5, "General-purpose client", "GENERAL", nullptr},
      {6, "Hidden service client: Connecting to intro point", "HS_CLIENT_INTRO",
       "HSCI_CONNECTING"},
      {7, "Hidden service client: Waiting for ack from intro point", "HS_CLIENT_INTRO",
       "HSCI_INTRO_SENT"},
      {8, "Hidden service client: Received ack from intro point", "HS_CLIENT_INTRO", "HSCI_DONE"},
      {9, "Hidden service client: Establishing rendezvous point", "HS_CLIENT_REND",
       "HSCR_CONNECTING"},
      {10, "Hidden service client: Pending rendezvous point", "HS_CLIENT_REND",
       "HSCR_ESTABLISHED_IDLE"},
      {11, "Hidden service client: Pending rendezvous point (ack received)", "HS_CLIENT_REND",
       "HSCR_ESTABLISHED_WAITING"},
      {12, "Hidden service client: Active rendezvous point", "HS_CLIENT_REND", "HSCR_JOINED"},
      {13, "Hidden service client: Fetching HS descriptor", "HS_CLIENT_HSDIR", "HSCI_CONNECTING"},
      {14, "Measuring circuit timeout", "MEASURE_TIMEOUT", nullptr},
      {15, "Hidden service: Establishing introduction point", "HS_SERVICE_INTRO",
       "HSSI_CONNECTING"},
      {16, "Hidden service: Introduction point", "HS_SERVICE_INTRO", "HSSI_ESTABLISHED"},
      {17, "Hidden service: Connecting to rendezvous point", "HS_SERVICE_REND", "HSSR_CONNECTING"},
      {18, "Hidden service: Active rendezvous point", "HS_SERVICE_REND", "HSSR_JOINED"},
      {19, "Hidden service: Uploading HS descriptor", "HS_SERVICE_HSDIR", "HSSI_CONNECTING"},
      {20, "Testing circuit", "TESTING", nullptr},
      {21, "Circuit made by controller", "CONTROLLER", nullptr},
      {22, "Path-bias testing circuit", "PATH_BIAS_TESTING", nullptr},
      {23, "Hidden service: Pre-built vanguard circuit", "HS_VANGUARDS", nullptr},
  };
  const auto or_none = [](const char *s) { return std::string(s ? s : "(none)"); };
  for (const Row &r : rows) {
    SCOPED_TRACE(int(r.purpose));
    LogCapture log(LOG_WARN);
    EXPECT_STREQ(circuit_purpose_to_string(r.purpose), r.text);
    EXPECT_STREQ(circuit_purpose_to_controller_string(r.purpose), r.controller);
    EXPECT_EQ(or_none(circuit_purpose_to_controller_hs_state_string(r.purpose)),
              or_none(r.hs_state));
    EXPECT_TRUE(log.messages().empty());
  }

  // Unknown purposes: the formatted forms, and for the onion-service state
  // a warning on every call but the internal-error report only once.
  zub_bug_reset_once_reports_for_test();
  for (uint8_t p : {0, 24, 255}) {
    EXPECT_EQ(std::string(circuit_purpose_to_string(p)), "UNKNOWN_" + std::to_string(p));
    EXPECT_EQ(std::string(circuit_purpose_to_controller_string(p)),
              "UNKNOWN_" + std::to_string(p));
  }
  LogCapture log(LOG_WARN);
  EXPECT_EQ(circuit_purpose_to_controller_hs_state_string(0), nullptr);
  EXPECT_EQ(circuit_purpose_to_controller_hs_state_string(24), nullptr);
  EXPECT_EQ(log.count("Unrecognized circuit purpose: 0"), 1);
  EXPECT_EQ(log.count("Unrecognized circuit purpose: 24"), 1);
  EXPECT_EQ(log.count("should not have been reached"), 1);
}

TEST_F(CircuitTest, PurposeClasses)
{
  std::set<int> hs;
  for (int p = 0; p <= 25; ++p)
    if (circuit_purpose_is_hidden_service(uint8_t(p)))
      hs.insert(p);
  EXPECT_EQ(hs, (std::set<int>{6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 23}));
  EXPECT_FALSE(circuit_should_use_vanguards(CIRCUIT_PURPOSE_S_INTRO));
  or_options_t *options = get_options_mutable();
  routerset_t *saved = options->HSLayer3Nodes;
  options->HSLayer3Nodes = reinterpret_cast<routerset_t *>(1);  // only its presence counts
  EXPECT_TRUE(circuit_should_use_vanguards(CIRCUIT_PURPOSE_S_INTRO));
  EXPECT_FALSE(circuit_should_use_vanguards(CIRCUIT_PURPOSE_C_GENERAL));
  options->HSLayer3Nodes = saved;
}

// Learning build times keeps new circuits for "cbtlearntimeout"; otherwise
// they last as long as predicted ports want, plus a little noise.
TEST_F(CircuitTest, IdleTimeoutChoice)
{
  struct Row {
    int disabled, needs, remaining;
    int lo, hi;
    bool warns;
  } rows[] = {
      {0, 1, 500, 180, 180, false},  {1, 1, 0, 1, 1, false},     {0, 0, 0, 1, 1, false},
      {1, 0, 100, 101, 106, false},  {1, 0, 3600, 3601, 3781, false},
      {1, 0, -1, 180, 180, true},    {1, 0, -500, 180, 180, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.disabled << r.needs << " " << r.remaining);
    cbt_disabled = r.disabled;
    cbt_needs = r.needs;
    predicted_remaining = r.remaining;
    for (int i = 0; i < 40; ++i) {
      calls.clear();
      LogCapture log(LOG_WARN);
      origin_circuit_t *c = origin();
      EXPECT_GE(c->circuit_idle_timeout, r.lo);
      EXPECT_LE(c->circuit_idle_timeout, r.hi);
      EXPECT_EQ(log.contains("chose a negative idle timeout"), r.warns);
      EXPECT_EQ(calls, std::vector<std::string>{"last_circ"});
      circuit_free_(&c->base_);
    }
  }
}

// Release: the onion-service code hears first, while the circuit is whole;
// the other layers' records go next; the pairs and the registry last.
TEST_F(CircuitTest, ReleaseOrder)
{
  channel_t *n = chan();
  origin_circuit_t *o = origin(CIRCUIT_PURPOSE_C_INTRODUCING);
  circuit_set_n_circid_chan(&o->base_, 7, n);
  o->guard_state = zub_new_zero<circuit_guard_state_t>();
  o->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
  o->hs_ident = static_cast<hs_ident_circuit_t *>(zub_malloc_zero(16));
  o->socks_username = zub_strdup("user");
  o->socks_username_len = 4;
  o->socks_password = zub_strdup("pass");
  o->socks_password_len = 4;
  o->dest_address = zub_strdup("example.com");
  o->build_state = zub_new_zero<cpath_build_state_t>();
  o->build_state->chosen_exit = zub_new_zero<extend_info_t>();
  o->half_streams = smartlist_new();
  o->base_.n_hop = zub_new_zero<extend_info_t>();
  o->base_.n_chan_create_cell = zub_new_zero<create_cell_t>();
  watched = &o->base_;
  calls.clear();
  ASSERT_EQ(circuit_id_in_use_on_channel(7, n), 1);
  circuit_free_(&o->base_);
  watched = nullptr;
  EXPECT_EQ(calls, (std::vector<std::string>{"hs_cleanup listed paired",
                                             "guard_cancel listed paired",
                                             "rend_free listed paired",
                                             "ident_free listed paired"}));
  EXPECT_EQ(circuit_id_in_use_on_channel(7, n), 0);
  EXPECT_EQ(n->num_n_circuits, 0u);
  EXPECT_EQ(circuitmux_num_circuits(n->cmux), 0u);
  EXPECT_EQ(smartlist_len(circuit_get_global_origin_circuit_list()), 0);

  // A relay circuit: statistics when they are kept, both pairs released.
  channel_t *p = chan();
  or_options_t *options = get_options_mutable();
  const int saved_stats = options->CellStatistics;
  options->CellStatistics = 1;
  or_circuit_t *r = relay(3, p);
  circuit_set_n_circid_chan(&r->base_, 4, n);
  or_circuit_t *other = relay();
  r->rend_splice = other;
  other->rend_splice = r;
  calls.clear();
  circuit_free_(&r->base_);
  options->CellStatistics = saved_stats;
  EXPECT_EQ(calls, (std::vector<std::string>{"hs_cleanup", "buffer_stats"}));
  EXPECT_EQ(other->rend_splice, nullptr);
  EXPECT_EQ(circuit_id_in_use_on_channel(3, p), 0);
  EXPECT_EQ(circuit_id_in_use_on_channel(4, n), 0);
  EXPECT_EQ(p->num_p_circuits + n->num_n_circuits, 0u);
}

// A relay circuit whose CREATE job is with a worker keeps its memory,
// stamped dead, for the worker's reply to release.
TEST_F(CircuitTest, PendingWorkerJobLeavesADeadCircuit)
{
  or_circuit_t *r = relay(5, chan());
  r->workqueue_entry = reinterpret_cast<workqueue_entry_s *>(1);
  circuit_free_(&r->base_);
  EXPECT_EQ(r->base_.magic, DEAD_CIRCUIT_MAGIC);
  EXPECT_EQ(smartlist_len(circuit_get_global_list()), 0);
  zub_free(r);  // what the reply handler does
}

TEST_F(CircuitTest, AnyOpenedCircuits)
{
  origin_circuit_t *c = origin();
  EXPECT_FALSE(circuit_any_opened_circuits());
  c->build_state = zub_new_zero<cpath_build_state_t>();
  c->build_state->desired_path_len = 3;
  c->has_opened = 1;
  circuit_set_state(&c->base_, CIRCUIT_STATE_OPEN);
  EXPECT_TRUE(circuit_any_opened_circuits());
  EXPECT_TRUE(circuit_any_opened_circuits_cached());
  c->base_.purpose = CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT;
  EXPECT_FALSE(circuit_any_opened_circuits());
  EXPECT_FALSE(circuit_any_opened_circuits_cached());
  c->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  c->build_state->desired_path_len = 1;
  EXPECT_FALSE(circuit_any_opened_circuits());
  circuit_cache_opened_circuit_state(1);
  EXPECT_TRUE(circuit_any_opened_circuits_cached());
}

// One row per consistency rule: a sound circuit passes, then each rule is
// broken on its own.
TEST_F(CircuitTest, ConsistencyRulesAreFatal)
{
  channel_t *n = chan();
  channel_t *p = chan();
  struct Row {
    const char *rule;
    void (*breakit)(origin_circuit_t *o, or_circuit_t *r, channel_t *n, channel_t *p);
    bool on_relay;
  } rows[] = {
      {"magic == ORIGIN_CIRCUIT_MAGIC",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) { o->base_.magic = 1; },
       false},
      {"c->purpose >= CIRCUIT_PURPOSE_MIN_",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) { o->base_.purpose = 0; },
       false},
      {"!c->n_hop",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->base_.n_hop = reinterpret_cast<extend_info_t *>(8);
       },
       false},
      {"c == c2",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->base_.n_circ_id = 99;
       },
       false},
      {"c == c2",
       [](origin_circuit_t *, or_circuit_t *r, channel_t *, channel_t *) { r->p_circ_id = 98; },
       true},
      {"conn->base_.type == CONN_TYPE_EXIT",
       [](origin_circuit_t *, or_circuit_t *r, channel_t *, channel_t *) {
         static edge_connection_t stream;
         stream.base_.type = CONN_TYPE_AP;
         r->n_streams = &stream;
       },
       true},
      {"c->deliver_window >= 0",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->base_.deliver_window = -1;
       },
       false},
      {"c->package_window >= 0",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->base_.package_window = -1;
       },
       false},
      {"!c->n_chan_create_cell",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->base_.state = CIRCUIT_STATE_OPEN;
         o->base_.n_chan_create_cell = reinterpret_cast<create_cell_t *>(8);
       },
       false},
      {"crypto->f_crypto",
       [](origin_circuit_t *, or_circuit_t *r, channel_t *, channel_t *) {
         r->base_.state = CIRCUIT_STATE_OPEN;
       },
       true},
      {"pending",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->base_.state = CIRCUIT_STATE_CHAN_WAIT;
       },
       false},
      {"!pending",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         circuit_set_state(&o->base_, CIRCUIT_STATE_CHAN_WAIT);
         o->base_.state = CIRCUIT_STATE_BUILDING;
       },
       false},
      {"cp->magic == CRYPT_PATH_MAGIC",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) { o->cpath->magic = 0; },
       false},
      {"cp->prev->state == CPATH_STATE_OPEN",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->cpath->next->state = CPATH_STATE_AWAITING_KEYS;
       },
       false},
      {"!cp->rend_dh_handshake_state",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->cpath->rend_dh_handshake_state = reinterpret_cast<crypto_dh_t *>(8);
       },
       false},
      {"Unexpected state 7",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) { o->cpath->state = 7; },
       false},
      {"cp->package_window >= 0",
       [](origin_circuit_t *o, or_circuit_t *, channel_t *, channel_t *) {
         o->cpath->package_window = -1;
       },
       false},
      {"or_circ->rend_splice",
       [](origin_circuit_t *, or_circuit_t *r, channel_t *, channel_t *) {
         r->base_.purpose = CIRCUIT_PURPOSE_REND_ESTABLISHED;
       },
       true},
      {"!or_circ || !or_circ->rend_splice",
       [](origin_circuit_t *, or_circuit_t *r, channel_t *, channel_t *) {
         r->rend_splice = r;
       },
       true},
  };
  origin_circuit_t *o = origin();
  circuit_set_n_circid_chan(&o->base_, 11, n);
  // Two closed hops of a ring.
  for (int i = 0; i < 2; ++i)
    CircuitWorld::add_hop(o, CPATH_STATE_CLOSED);
  or_circuit_t *r = relay(12, p);
  assert_circuit_ok(&o->base_);
  assert_circuit_ok(&r->base_);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_DEATH(
        {
          row.breakit(o, r, n, p);
          assert_circuit_ok(row.on_relay ? &r->base_ : &o->base_);
        },
        row.rule);
  }
  EXPECT_DEATH(assert_cpath_layer_ok(nullptr), "cp");
  EXPECT_DEATH(
      {
        o->base_.n_chan_create_cell = reinterpret_cast<create_cell_t *>(8);
        circuit_set_state(&o->base_, CIRCUIT_STATE_OPEN);
      },
      "!circ->n_chan_create_cell");
  EXPECT_DEATH((void)TO_ORIGIN_CIRCUIT(&r->base_), "x->magic == ORIGIN_CIRCUIT_MAGIC");
  EXPECT_DEATH((void)CONST_TO_OR_CIRCUIT(&o->base_), "x->magic == OR_CIRCUIT_MAGIC");
}
