// Closing circuits: marking and its reasons, the close pass with what it
// tells peers, streams, controllers and onion services, closing channels,
// bulk marking, the written-bytes correction, memory pressure and the
// shutdown release.
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <bsd/string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitmux.h"
#include "core/or/connection_edge.h"
#include "core/or/socks_request.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/circuit_world.h"
#include "core/or/fake_channel.h"
#include "core/or/relay.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/control_event_watch.h"

namespace {

// What the close path told the layers around it, in order.
std::vector<std::string> told;
// Answer of the path bias hook. 0 lets a mark go ahead; with -1 circuit_mark_for_close() leaves an
// origin circuit unmarked. Relay-side circuits are marked whatever this says.
int pathbias_answer = 0;
// A running sum, so several reports made during one mark add up; a test zeroes it before each call
// it measures.
uint64_t bytes_written = 0;
// A circuit for rec_build_failed() to mark from inside the close pass, or null for none.
circuit_t *mark_on_build_failure = nullptr;

// The timeout and port prediction hooks answer constants, so results do not depend on learned
// build times or past traffic.
int rec_cbt_disabled(const or_options_t *) { return 0; }
int rec_cbt_needs(const circuit_build_times_t *) { return 1; }
void rec_update_last_circ(circuit_build_times_t *) {}
int rec_predicted(time_t) { return 0; }
void rec_buffer_stats(circuit_t *, time_t) {}
void rec_build_failed(origin_circuit_t *circ)
{
  told.push_back("build_failed " + std::to_string(circ->global_identifier));
  // One shot: the pointer is cleared before the mark, so a further failed build, even one reported
  // while this mark runs, marks nothing more.
  if (circuit_t *other = mark_on_build_failure) {
    mark_on_build_failure = nullptr;
    circuit_mark_for_close(other, END_CIRC_REASON_FINISHED);
  }
}
void rec_bytes_written(uint64_t n, time_t) { bytes_written += n; }
int rec_pathbias(origin_circuit_t *, int) { return pathbias_answer; }
// Records the address and the numeric failure type, for example "intro_failure abc 1"; the extend
// info is ignored.
void rec_intro_failure(extend_info_t *, const rend_data_t *rend, unsigned type)
{
  told.push_back(std::string("intro_failure ") + TO_REND_DATA_V2(rend)->onion_address + " " +
                 std::to_string(type));
}
void rec_event(const char *text) { told.push_back(text); }

// Fixture for the close path. The hooks are swapped for the recorders above, while circuits and
// channels come from CircuitWorld. Hooks and options are process-wide, so each test saves them
// first and puts them back at the end.
class CircuitClose : public testing::Test, protected CircuitWorld {
 protected:
  void SetUp() override
  {
    // Copied before the first override; TearDown() writes this copy back, so a hook replaced
    // earlier would stay replaced for later tests.
    saved_hooks_ = *circuitlist_hooks();
    circuitlist_hooks_t *h = circuitlist_hooks();
    h->pathbias_check_close = rec_pathbias;
    h->rend_client_report_intro_point_failure = rec_intro_failure;
    h->rend_cache_get_total_allocation = [] { return size_t(0); };
    h->circuit_build_times_disabled = rec_cbt_disabled;
    h->circuit_build_times_needs_circuits = rec_cbt_needs;
    h->circuit_build_times_update_last_circ = rec_update_last_circ;
    h->predicted_ports_prediction_time_remaining = rec_predicted;
    h->rep_hist_buffer_stats_add_circ = rec_buffer_stats;
    h->circuit_build_failed = rec_build_failed;
    h->rep_hist_note_bytes_written = rec_bytes_written;
    // Control events go into the same vector as the hook calls, which lets a test check the order
    // between the two kinds.
    watch_control_events(rec_event);
    told.clear();
    pathbias_answer = 0;
    bytes_written = 0;
    mark_on_build_failure = nullptr;
    // A plain struct copy: pointer members are shared with the live options. The tests below
    // change only numbers, MaxCircuitDirtiness and MaxMemInQueues, so copying back is enough to
    // restore them.
    saved_options_ = *get_options();
    // The fixed "now" that the dirtiness arithmetic in BulkMarking counts from.
    update_approx_time(2000000);
    cells_baseline_ = get_total_cells_allocated();
  }
  void TearDown() override
  {
    // The world is released while the recorders are still installed and while the streams its
    // circuits may point to are still allocated. Connections follow, and hooks and options are
    // restored last.
    release_world();
    for (connection_t *conn : conns_)
      connection_free_minimal(conn);
    // The array still holds pointers to the connections just freed. Emptying it first keeps the
    // main loop cleanup from meeting them.
    smartlist_clear(get_connection_array());
    zub_mainloop_free_all();
    unwatch_control_events();
    *circuitlist_hooks() = saved_hooks_;
    *get_options_mutable() = saved_options_;
    update_approx_time(0);
    // Checked after all releases: a cell some test queued and nobody freed shows up here as a
    // difference from the count taken in SetUp().
    EXPECT_EQ(get_total_cells_allocated(), cells_baseline_);
  }

  // An origin circuit of general purpose in `state`.
  static origin_circuit_t *origin(uint8_t state = CIRCUIT_STATE_OPEN)
  {
    // The qualification is needed: this one-argument function hides the base class's version, so
    // an unqualified call with two arguments would not compile.
    return CircuitWorld::origin(CIRCUIT_PURPOSE_C_GENERAL, state);
  }
  // A stream record the test frees; marking it does not free it.
  edge_connection_t *stream(int type)
  {
    // A client stream exists only as the edge part inside a larger entry connection, so that is
    // what gets allocated; an exit stream is an edge connection by itself.
    edge_connection_t *e = type == CONN_TYPE_AP
                               ? &entry_connection_new(CONN_TYPE_AP, AF_INET)->edge_
                               : edge_connection_new(type, AF_INET);
    // A client stream waits for its CONNECTED; an exit stream is open.
    e->base_.state = type == CONN_TYPE_AP ? AP_CONN_STATE_CONNECT_WAIT : EXIT_CONN_STATE_OPEN;
    if (type == CONN_TYPE_EXIT)
      e->base_.purpose = EXIT_PURPOSE_CONNECT;
    // Registering it here hands it to TearDown() to free. A stream that the code under test is to
    // free must therefore not be made with this helper.
    conns_.push_back(&e->base_);
    return e;
  }
  // A connection in the connection array, holding `bytes` in its output.
  connection_t *listed(connection_t *conn, size_t bytes)
  {
    // With 0 bytes the output buffer is left as it was. Otherwise the data carries the coarse
    // clock's time at this moment, so the CircuitOom tests move the clock before calling.
    if (bytes) {
      std::string data(bytes, 'x');
      buf_add(conn->outbuf, data.data(), data.size());
    }
    // The length before the add is the position the connection is about to take: with two listed
    // already, it gets index 2.
    conn->conn_array_index = smartlist_len(get_connection_array());
    smartlist_add(get_connection_array(), conn);
    // A connection made by stream() is registered already, and a second entry would make
    // TearDown() free it twice.
    if (std::find(conns_.begin(), conns_.end(), conn) == conns_.end())
      conns_.push_back(conn);
    return conn;
  }
  // Fills the queue directly, behind the multiplexer's back; a test that cares about the
  // multiplexer's counts calls update_circuit_on_cmux() afterwards. The queue owns the cells from
  // then on. `stamp` is the insertion time used to judge age, and is 0 where age plays no part.
  static void queue_cells(cell_queue_t *queue, int n, uint32_t stamp)
  {
    for (int i = 0; i < n; ++i) {
      packed_cell_t *cell = packed_cell_new();
      cell->inserted_timestamp = stamp;
      cell_queue_append(queue, cell);
    }
  }
  // Counts the memory the buffers hold, not the bytes stored in them, so 100 bytes of data can
  // count for more than 100. A missing buffer counts as 0.
  static size_t allocation(const connection_t *conn)
  {
    return (conn->inbuf ? buf_allocation(conn->inbuf) : 0) +
           (conn->outbuf ? buf_allocation(conn->outbuf) : 0);
  }
  static bool listed_circuit(const circuit_t *circ)
  {
    return smartlist_contains(circuit_get_global_list(), circ);
  }

  // Each connection appears once; TearDown() frees them all.
  std::vector<connection_t *> conns_;
  circuitlist_hooks_t saved_hooks_;
  or_options_t saved_options_;
  uint64_t cells_baseline_ = 0;
};

// Keeps exactly LOG_WARN, so a test can capture down to LOG_INFO for one message and still prove
// that no warning came with it.
std::vector<std::string> warnings(const LogCapture &log)
{
  std::vector<std::string> out;
  for (const CapturedLog &m : log.messages())
    if (m.severity == LOG_WARN)
      out.push_back(message_text(m));
  return out;
}

}  // namespace

TEST_F(CircuitClose, MarkingStoresTheFinalAndTheGivenReason)
{
  // At the origin the final reason is 0 whatever was given. On the relay side the remote flag is
  // stripped, so remote 5 becomes 5. A value out of range becomes 0: silently when the peer sent
  // it, with a warning when it was given locally.
  struct {
    const char *name;
    bool at_origin;
    int reason;
    int final_reason;
    const char *warning;  // "" for none
  } cases[] = {
      {"origin, no reason", true, END_CIRC_AT_ORIGIN, 0, ""},
      {"origin sends no reason", true, END_CIRC_REASON_TIMEOUT, 0, ""},
      {"relay-side, the origin's non-reason", false, END_CIRC_AT_ORIGIN, 0,
       "Specified 'at-origin' non-reason for ending circuit, but circuit was not at origin. "
       "(called test.cc:11, purpose=1)"},
      {"relay-side, remote 5", false, END_CIRC_REASON_FLAG_REMOTE | 5, 5, ""},
      {"relay-side, remote 40", false, END_CIRC_REASON_FLAG_REMOTE | 40, 0, ""},
      {"relay-side, 40", false, 40, 0, "Reason 40 out of range at test.cc:11"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    circuit_t *circ = c.at_origin ? &origin()->base_ : &relay()->base_;
    LogCapture log(LOG_INFO);
    // Place and line are passed by hand instead of through the macro, so the expected messages do
    // not change when this file does.
    circuit_mark_for_close_(circ, c.reason, 11, "test.cc");
    // The mark is the line number itself, so any nonzero value means marked.
    EXPECT_EQ(circ->marked_for_close, 11);
    EXPECT_STREQ(circ->marked_for_close_file, "test.cc");
    EXPECT_EQ(circ->marked_for_close_reason, c.final_reason);
    // The given reason is kept as it came, remote flag included; later reports can tell more from
    // it than from the final one.
    EXPECT_EQ(circ->marked_for_close_orig_reason, c.reason);
    const std::vector<std::string> warned = warnings(log);
    if (*c.warning)
      EXPECT_EQ(warned, std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(warned.empty()) << warned.front();
    // Only origin circuits carry a global identifier, and the cast is valid for them alone;
    // relay-side circuits are logged with id 0.
    const unsigned gid =
        c.at_origin ? unsigned(TO_ORIGIN_CIRCUIT(circ)->global_identifier) : 0u;
    EXPECT_TRUE(log.contains("Circuit 0 (id: " + std::to_string(gid) +
                             ") marked for close at test.cc:11 (orig reason: " +
                             std::to_string(c.reason) +
                             ", new reason: " + std::to_string(c.final_reason) + ")"));
    // Marking only queues the circuit here. Nothing is freed until a close pass takes the list.
    EXPECT_TRUE(smartlist_contains(circuit_get_pending_close_list(), circ));
  }
}

TEST_F(CircuitClose, SecondMarkWarnsWithBothPlacesAndKeepsTheFirst)
{
  or_circuit_t *circ = relay();
  circuit_mark_for_close_(&circ->base_, END_CIRC_REASON_TIMEOUT, 10, "first.cc");
  LogCapture log(LOG_WARN);
  circuit_mark_for_close_(&circ->base_, END_CIRC_REASON_FINISHED, 20, "second.cc");
  EXPECT_EQ(warnings(log), std::vector<std::string>{
                               "Duplicate call to circuit_mark_for_close at second.cc:20 (first "
                               "at first.cc:10)"});
  EXPECT_EQ(circ->base_.marked_for_close_reason, END_CIRC_REASON_TIMEOUT);
  // One entry despite two marks: a circuit listed twice would be handled again after the pass had
  // freed it.
  EXPECT_EQ(smartlist_len(circuit_get_pending_close_list()), 1);
}

TEST_F(CircuitClose, SpliceTakesItsPartnerAndBothLinksClear)
{
  or_circuit_t *a = relay();
  or_circuit_t *b = relay();
  a->base_.purpose = b->base_.purpose = CIRCUIT_PURPOSE_REND_ESTABLISHED;
  // Each circuit points at the other, so marking one leads back to where it started. Both links
  // must end up null, because the close pass frees the two circuits one after the other and
  // neither may be left pointing at freed memory.
  a->rend_splice = b;
  b->rend_splice = a;
  circuit_mark_for_close(&a->base_, END_CIRC_REASON_DESTROYED);
  EXPECT_TRUE(b->base_.marked_for_close);
  EXPECT_EQ(b->base_.marked_for_close_reason, END_CIRC_REASON_DESTROYED);
  EXPECT_EQ(a->rend_splice, nullptr);
  EXPECT_EQ(b->rend_splice, nullptr);
}

TEST_F(CircuitClose, PathBiasMayKeepAnOriginCircuitOpen)
{
  origin_circuit_t *circ = origin();
  // The hook is asked before anything is stored, so a refusal leaves neither a mark nor an entry
  // in the pending list.
  pathbias_answer = -1;
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_TIMEOUT);
  EXPECT_FALSE(circ->base_.marked_for_close);
  EXPECT_EQ(smartlist_len(circuit_get_pending_close_list()), 0);
}

// On the real event loop: a marked circuit stays listed (but unfound by
// its channel and ID) until the turn ends; one marked during the pass
// waits for the next pass.
TEST_F(CircuitClose, MarkedCircuitsGoWhenTheTurnEnds)
{
  // Libevent comes first, since the main loop events are created on its base; the end of the test
  // takes them down in the reverse order.
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  initialize_mainloop_events();
  channel_t *n_chan = chan();
  origin_circuit_t *building = origin(CIRCUIT_STATE_BUILDING);
  circuit_set_n_circid_chan(&building->base_, 0x80000001, n_chan);
  origin_circuit_t *later = origin();
  // `building` has not opened, so closing it calls rec_build_failed(), and that marks `later` in
  // the middle of the pass. `later` is open, so its own close reports no failed build.
  mark_on_build_failure = &later->base_;

  // The defaults are the opposite of what is expected, so the test also fails if the callback
  // never runs.
  struct Seen {
    origin_circuit_t *circ;
    channel_t *chan;
    bool listed = false, found = true;
  } seen{building, n_chan};
  // The mark is made inside an event callback, as in normal running, so that the close pass has a
  // turn to wait for. What is visible right after the mark is noted there, before the pass can
  // run.
  mainloop_event_t *ev = mainloop_event_new(
      [](mainloop_event_t *, void *arg) {
        auto *s = static_cast<Seen *>(arg);
        circuit_mark_for_close(&s->circ->base_, END_CIRC_REASON_TIMEOUT);
        s->listed = smartlist_contains(circuit_get_global_list(), s->circ);
        s->found = circuit_get_by_circid_channel(0x80000001, s->chan) != nullptr;
      },
      &seen);
  mainloop_event_activate(ev);
  // A single non-blocking turn is enough for both the callback and the pass it triggers, but not
  // for a second pass.
  event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_TRUE(seen.listed);
  EXPECT_FALSE(seen.found);
  EXPECT_FALSE(listed_circuit(&building->base_));
  // An assertion that stops the test: had the circuit been freed already, the next line would read
  // freed memory.
  ASSERT_TRUE(listed_circuit(&later->base_));
  EXPECT_TRUE(later->base_.marked_for_close);
  // Ten turns at most, so a second pass that is never scheduled fails the test instead of hanging
  // it.
  for (int i = 0; i < 10 && listed_circuit(&later->base_); ++i)
    event_base_loop(zub_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_FALSE(listed_circuit(&later->base_));
  mainloop_event_free(ev);
  zub_mainloop_free_all();
  zub_libevent_free_all();
}

// Origin circuits tell controllers how they ended; those that never opened
// count as failed builds.
TEST_F(CircuitClose, OriginCircuitsReportTheirEnd)
{
  // GUARD_WAIT sides with OPEN: such a circuit is fully built and only waits to be allowed into
  // use, so it is reported as CLOSED and not as a failed build.
  struct {
    uint8_t state;
    const char *event;
    bool build_failed;
  } cases[] = {
      {CIRCUIT_STATE_BUILDING, "FAILED", true},
      {CIRCUIT_STATE_CHAN_WAIT, "FAILED", true},
      {CIRCUIT_STATE_GUARD_WAIT, "CLOSED", false},
      {CIRCUIT_STATE_OPEN, "CLOSED", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(circuit_state_to_string(c.state));
    told.clear();
    origin_circuit_t *circ = origin(c.state);
    if (c.state == CIRCUIT_STATE_CHAN_WAIT)
      smartlist_add(circuit_get_pending_chans_list(), circ);
    // Every case goes on this list, whatever its state, to show that closing takes the circuit off
    // it. An entry left behind would point at a freed circuit.
    smartlist_add(circuit_get_pending_other_guards_list(), circ);
    const std::string id = std::to_string(circ->global_identifier);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_TIMEOUT);
    circuit_close_all_marked();
    std::vector<std::string> expected;
    if (c.build_failed)
      expected.push_back("build_failed " + id);
    // Controllers are told the given reason. The final one is 0 at the origin and could not yield
    // TIMEOUT. The failed build, where there is one, is reported before the event.
    expected.push_back("650 CIRC " + id + " " + c.event + " PURPOSE=GENERAL REASON=TIMEOUT\r\n");
    // The time fields differ from run to run, so they are cut before comparing.
    for (std::string &t : told)
      t = without_times(t);
    EXPECT_EQ(told, expected);
    EXPECT_EQ(smartlist_len(circuit_get_pending_chans_list()), 0);
    EXPECT_EQ(smartlist_len(circuit_get_pending_other_guards_list()), 0);
  }
}

TEST_F(CircuitClose, IntroductionCircuitsReportTheirPoint)
{
  // The kind of failure follows the reason the circuit was closed with (the
  // final one is always 0 at the origin): a timeout awaiting the ACK is
  // recorded as such, a build timeout not at all.
  struct {
    uint8_t purpose;
    int reason;
    const char *told;  // "" for nothing
  } cases[] = {
      {CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, END_CIRC_REASON_TIMEOUT, "intro_failure abc 1"},
      {CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, END_CIRC_REASON_CHANNEL_CLOSED, "intro_failure abc 0"},
      {CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, END_CIRC_REASON_IP_NOW_REDUNDANT, ""},
      {CIRCUIT_PURPOSE_C_INTRODUCING, END_CIRC_REASON_CHANNEL_CLOSED, "intro_failure abc 2"},
      {CIRCUIT_PURPOSE_C_INTRODUCING, END_CIRC_REASON_TIMEOUT, ""},
      {CIRCUIT_PURPOSE_C_INTRODUCING, END_CIRC_REASON_IP_NOW_REDUNDANT, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.purpose) + " " + std::to_string(c.reason));
    origin_circuit_t *circ = origin();
    circ->base_.purpose = c.purpose;
    // The failure report names the introduction point, which is taken from the chosen exit, so the
    // circuit needs both records. They belong to the circuit and are freed with it.
    circ->build_state = zub_new_zero<cpath_build_state_t>();
    circ->build_state->chosen_exit = zub_new_zero<extend_info_t>();
    strlcpy(circ->build_state->chosen_exit->nickname, "point",
            sizeof(circ->build_state->chosen_exit->nickname));
    circ->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
    strlcpy(TO_REND_DATA_V2(circ->rend_data)->onion_address, "abc", sizeof(TO_REND_DATA_V2(circ->rend_data)->onion_address));
    circuit_mark_for_close(&circ->base_, c.reason);
    // Cleared after the mark, so that only what the close pass itself reports is looked at.
    told.clear();
    circuit_close_all_marked();
    std::vector<std::string> seen;
    // The pass also emits circuit events into the same vector. Searching backwards from position 0
    // can match only at the start, which makes this a prefix test.
    for (const std::string &t : told)
      if (t.rfind("intro_failure", 0) == 0)
        seen.push_back(t);
    if (*c.told)
      EXPECT_EQ(seen, std::vector<std::string>{c.told});
    else
      EXPECT_TRUE(seen.empty());
  }
}

// Each hop hears one DESTROY with the final reason, unless its channel is
// closing; queued cells go and the multiplexers let go.
TEST_F(CircuitClose, ThePassSendsOneDestroyPerLiveHop)
{
  // The argument picks the width of circuit IDs on the link: 1 gives four-byte IDs, 0 two-byte
  // ones. One hop of each kind shows that each DESTROY is packed for its own link.
  channel_t *next = chan(1);
  channel_t *prev = chan(0);
  or_circuit_t *circ = relay(0x1234, prev);
  circuit_set_n_circid_chan(&circ->base_, 0x80000007, next);
  queue_cells(&circ->base_.n_chan_cells, 3, 0);
  queue_cells(&circ->p_chan_cells, 2, 0);
  // The cells were queued directly, so the multiplexers learn of them only here. Without this step
  // the zero cell count checked below would prove nothing.
  update_circuit_on_cmux(&circ->base_, CELL_DIRECTION_OUT);
  update_circuit_on_cmux(&circ->base_, CELL_DIRECTION_IN);

  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FLAG_REMOTE | END_CIRC_REASON_ZUBPROTOCOL);
  circuit_close_all_marked();

  // ID 0x80000007 is sent as 80 00 00 07 and ID 0x1234 as 12 34, each in network order, followed
  // by the command and the reason. The remote flag given to the mark is not sent.
  const uint8_t wide_head[] = {0x80, 0, 0, 7, CELL_DESTROY, END_CIRC_REASON_ZUBPROTOCOL};
  const uint8_t narrow_head[] = {0x12, 0x34, CELL_DESTROY, END_CIRC_REASON_ZUBPROTOCOL};
  // A count of 1 also shows that the three cells waiting for this hop were dropped and not flushed
  // ahead of the DESTROY.
  EXPECT_EQ(fake_of(next)->n_written, 1);
  EXPECT_EQ(memcmp(fake_of(next)->last_written, wide_head, sizeof(wide_head)), 0);
  EXPECT_EQ(fake_of(prev)->n_written, 1);
  EXPECT_EQ(memcmp(fake_of(prev)->last_written, narrow_head, sizeof(narrow_head)), 0);
  EXPECT_EQ(circuitmux_num_circuits(next->cmux), 0u);
  EXPECT_EQ(circuitmux_num_circuits(prev->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(next->cmux), 0u);

  // Toward a closing channel nothing is sent.
  channel_t *closing = chan();
  origin_circuit_t *ocirc = origin();
  circuit_set_n_circid_chan(&ocirc->base_, 0x80000009, closing);
  // The channel starts closing only after the circuit is attached, so the circuit still has a next
  // hop when the pass looks at it.
  closing->state = CHANNEL_STATE_CLOSING;
  circuit_mark_for_close(&ocirc->base_, END_CIRC_REASON_FINISHED);
  circuit_close_all_marked();
  EXPECT_EQ(fake_of(closing)->n_written, 0);
  EXPECT_EQ(circuitmux_num_circuits(closing->cmux), 0u);
  closing->state = CHANNEL_STATE_OPEN;
}

// A closing channel takes its circuits with it, but no DESTROY goes out on
// it; the reason carries the remote flag when the close was not ours.
TEST_F(CircuitClose, ClosingChannelUnlinksItsCircuits)
{
  for (const channel_close_reason_t why : {CHANNEL_CLOSE_REQUESTED, CHANNEL_CLOSE_FROM_BELOW}) {
    SCOPED_TRACE(int(why));
    channel_t *dying = chan();
    channel_t *other = chan();
    // The two circuits cross the dying channel in opposite roles: it is the next hop of the first
    // and the previous hop of the second. The other hop of both is a channel that stays alive.
    or_circuit_t *toward_next = relay(0x11, other);
    circuit_set_n_circid_chan(&toward_next->base_, 0x80000001, dying);
    or_circuit_t *from_prev = relay(0x80000002, dying);
    circuit_set_n_circid_chan(&from_prev->base_, 0x80000003, other);
    // Set before unlinking, because the unlinking reads it to decide on the remote flag.
    dying->reason_for_closing = why;
    dying->state = CHANNEL_STATE_CLOSING;

    circuit_unlink_all_from_channel(dying, END_CIRC_REASON_CHANNEL_CLOSED);
    EXPECT_EQ(toward_next->base_.n_chan, nullptr);
    EXPECT_EQ(from_prev->p_chan, nullptr);
    const int remote = why == CHANNEL_CLOSE_REQUESTED ? 0 : END_CIRC_REASON_FLAG_REMOTE;
    EXPECT_EQ(toward_next->base_.marked_for_close_orig_reason,
              END_CIRC_REASON_CHANNEL_CLOSED | remote);
    // Only the next-hop side learns that the other end closed.
    EXPECT_EQ(from_prev->base_.marked_for_close_orig_reason, END_CIRC_REASON_CHANNEL_CLOSED);
    // These are relay-side circuits, so the final reason is the given one without the remote flag,
    // the same for both kinds of close.
    EXPECT_EQ(toward_next->base_.marked_for_close_reason, END_CIRC_REASON_CHANNEL_CLOSED);

    dying->state = CHANNEL_STATE_OPEN;  // would it send, it could now
    circuit_close_all_marked();
    EXPECT_EQ(fake_of(dying)->n_written, 0);
    // One DESTROY for each circuit: back to the previous hop of the first and on to the next hop
    // of the second.
    EXPECT_EQ(fake_of(other)->n_written, 2);
  }
}

TEST_F(CircuitClose, StreamsEndWithTheirCircuit)
{
  // At the origin: client streams are closed without an END.
  origin_circuit_t *ocirc = origin();
  edge_connection_t *ap = stream(CONN_TYPE_AP);
  // The link is made from both ends: the stream names its circuit, and the circuit's list starts
  // at the stream. The close pass walks the list and must clear the stream's pointer too.
  ap->on_circuit = &ocirc->base_;
  ocirc->p_streams = ap;
  // At the exit: streams and lookups in progress.
  or_circuit_t *or_circ = relay();
  edge_connection_t *exit = stream(CONN_TYPE_EXIT);
  edge_connection_t *resolving = stream(CONN_TYPE_EXIT);
  // Lookups in progress hang on a list of their own, apart from the open streams, so the pass has
  // to walk both.
  resolving->base_.state = EXIT_CONN_STATE_RESOLVING;
  resolving->base_.purpose = EXIT_PURPOSE_RESOLVE;
  exit->on_circuit = resolving->on_circuit = &or_circ->base_;
  or_circ->n_streams = exit;
  or_circ->resolving_streams = resolving;

  circuit_mark_for_close(&ocirc->base_, END_CIRC_REASON_FINISHED);
  circuit_mark_for_close(&or_circ->base_, END_CIRC_REASON_FINISHED);
  circuit_close_all_marked();

  // The flag records that no END is owed to the other side, since the end of the circuit already
  // tells it.
  const int destroyed = END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
  for (edge_connection_t *e : {ap, exit, resolving}) {
    EXPECT_TRUE(e->base_.marked_for_close);
    EXPECT_EQ(e->end_reason, destroyed);
    // The circuit is freed by now while the stream record lives on until TearDown(), so a pointer
    // left here would dangle.
    EXPECT_EQ(e->on_circuit, nullptr);
  }
  // With this set, closing the stream later does not try to send an END over a circuit that is
  // gone.
  EXPECT_TRUE(exit->edge_has_sent_end);
  EXPECT_TRUE(resolving->edge_has_sent_end);
}

TEST_F(CircuitClose, BulkMarking)
{
  origin_circuit_t *clean = origin();
  origin_circuit_t *dirty = origin();
  // Any nonzero stamp makes a circuit dirty, that is, used; this one was first used 1000 seconds
  // before now.
  dirty->base_.timestamp_dirty = 1999000;
  or_circuit_t *relayed = relay();
  origin_circuit_t *marked = origin();
  circuit_mark_for_close(&marked->base_, END_CIRC_REASON_TIMEOUT);
  get_options_mutable()->MaxCircuitDirtiness = 600;

  // Takes only unmarked origin circuits that are clean: the dirty one, the relay-side one and the
  // earlier mark with its reason are left as they were.
  circuit_mark_all_unused_circs();
  EXPECT_TRUE(clean->base_.marked_for_close);
  EXPECT_EQ(clean->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
  EXPECT_FALSE(dirty->base_.marked_for_close);
  EXPECT_FALSE(relayed->base_.marked_for_close);
  EXPECT_EQ(marked->base_.marked_for_close_orig_reason, END_CIRC_REASON_TIMEOUT);

  circuit_mark_all_dirty_circs_as_unusable();
  EXPECT_TRUE(dirty->unusable_for_new_conns);
  // Moving the stamp back by the full allowed dirtiness, from 1999000 to 1998400, makes the
  // circuit count as expired, so no new stream picks it while the present ones may finish.
  EXPECT_EQ(dirty->base_.timestamp_dirty, 1999000 - 600);
  EXPECT_FALSE(clean->unusable_for_new_conns);

  // A clean circuit is stamped now first; a dirtiness beyond now leaves 1,
  // never the 0 that means clean.
  struct {
    // With now at 2000000, a limit of 600 gives 1999400. A limit of 2000000 would give exactly 0
    // and one of 3000000 a negative time, so both end at 1.
    int max_dirtiness;
    time_t stamp;
  } cases[] = {{600, 2000000 - 600}, {2000000, 1}, {3000000, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_dirtiness);
    origin_circuit_t *circ = origin();
    get_options_mutable()->MaxCircuitDirtiness = c.max_dirtiness;
    mark_circuit_unusable_for_new_conns(circ);
    EXPECT_EQ(circ->base_.timestamp_dirty, c.stamp);
    EXPECT_TRUE(circ->unusable_for_new_conns);
  }
}

// Cells still queued on a relay-side circuit count as written: their wire
// size on that side's link plus 29 bytes of link overhead.
TEST_F(CircuitClose, QueuedCellsCountAsWritten)
{
  // Three wide cells come to 3 * 543 = 1629 bytes and three narrow ones to 3 * 541 = 1623. With no
  // channel left to ask for the width, wide is assumed.
  struct {
    const char *name;
    int side_chan;  // 1 wide, 0 narrow, -1 gone
    circuit_channel_direction_t side;
    uint64_t expected;
  } cases[] = {
      {"wide IDs toward the next hop", 1, CIRCUIT_N_CHAN, 3 * (514 + 29)},
      {"narrow IDs toward the previous hop", 0, CIRCUIT_P_CHAN, 3 * (512 + 29)},
      {"a gone channel counts wide", -1, CIRCUIT_N_CHAN, 3 * (514 + 29)},
      {"a gone previous channel counts wide", -1, CIRCUIT_P_CHAN, 3 * (514 + 29)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    channel_t *side = c.side_chan < 0 ? nullptr : chan(c.side_chan);
    or_circuit_t *circ = relay();
    if (c.side == CIRCUIT_N_CHAN) {
      if (side)
        circuit_set_n_circid_chan(&circ->base_, 0x80000001, side);
      queue_cells(&circ->base_.n_chan_cells, 3, 0);
    } else {
      if (side)
        circuit_set_p_circid_chan(circ, 0x80000001, side);
      queue_cells(&circ->p_chan_cells, 3, 0);
    }
    bytes_written = 0;
    // Counts the queue without emptying it or remembering the call: the mark below reports the
    // same cells once more. Calling this for a side that is marked later would count its cells
    // twice.
    circuit_synchronize_written_or_bandwidth(&circ->base_, c.side);
    EXPECT_EQ(bytes_written, c.expected);
    // Marking corrects both sides at once.
    bytes_written = 0;
    // The other side's queue is empty and adds 0, so the sum for both sides equals the figure for
    // one.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    EXPECT_EQ(bytes_written, c.expected);
    circuit_close_all_marked();
  }
  // An origin circuit with the same three cells reports nothing; the correction is for relay-side
  // circuits.
  origin_circuit_t *ocirc = origin();
  queue_cells(&ocirc->base_.n_chan_cells, 3, 0);
  bytes_written = 0;
  circuit_synchronize_written_or_bandwidth(&ocirc->base_, CIRCUIT_N_CHAN);
  EXPECT_EQ(bytes_written, 0u);
}

// Adds a mocked coarse clock to the fixture, since memory pressure picks its victims by the age of
// their data. The clock is mocked after the base has set up and released after it has torn down.
class CircuitOom : public CircuitClose {
 protected:
  void SetUp() override
  {
    CircuitClose::SetUp();
    monotime_enable_test_mocking();
    monotime_coarse_set_mock_time_nsec(int64_t(1000) * 1000000000);
  }
  void TearDown() override
  {
    CircuitClose::TearDown();
    monotime_disable_test_mocking();
  }
  // Moves the coarse clock on, so that what is queued now is older than
  // what is queued later.
  static uint32_t tick()
  {
    // Static, so it keeps growing from one test to the next in the same process. The first call
    // gives 1010 seconds, the second 1020, and each stamp is later than the one before. The return
    // value is for queue_cells(); buffers pick up the new time by themselves.
    static int64_t secs = 1000;
    secs += 10;
    monotime_coarse_set_mock_time_nsec(secs * 1000000000);
    return monotime_coarse_get_stamp();
  }
  // Both lists store each element's position in the element itself, and removal relies on it.
  // Sorting by age moves the elements, so every stored index has to be rewritten to match.
  static bool indexes_match()
  {
    smartlist_t *circs = circuit_get_global_list();
    for (int i = 0; i < smartlist_len(circs); ++i)
      if (static_cast<circuit_t *>(smartlist_get(circs, i))->global_circuitlist_idx != i)
        return false;
    smartlist_t *conns = get_connection_array();
    for (int i = 0; i < smartlist_len(conns); ++i)
      if (static_cast<connection_t *>(smartlist_get(conns, i))->conn_array_index != i)
        return false;
    return true;
  }
  static std::vector<std::string> notices(const LogCapture &log)
  {
    std::vector<std::string> out;
    for (const CapturedLog &m : log.messages())
      if (m.severity == LOG_NOTICE)
        out.push_back(message_text(m));
    return out;
  }
};

TEST_F(CircuitOom, AtTheTargetNothingHappens)
{
  get_options_mutable()->MaxMemInQueues = 10000;
  or_circuit_t *circ = relay();
  queue_cells(&circ->base_.n_chan_cells, 2, tick());
  LogCapture log(LOG_NOTICE);
  // The walk aims at nine tenths of the limit: 10000 gives 9000, and an allocation of exactly that
  // needs nothing freed.
  circuits_handle_oom(9000);
  EXPECT_FALSE(circ->base_.marked_for_close);
  EXPECT_EQ(circ->base_.n_chan_cells.n, 2);
  // The low-memory notice is still logged, but no "Removed" line follows, since the walk does not
  // start.
  EXPECT_EQ(notices(log).size(), 1u);
}

// The oldest data dies first: an older unlinked directory connection goes
// before the circuit; a linked one only through its stream's circuit; the
// walk stops once enough is back.
TEST_F(CircuitOom, OldestDataDiesFirst)
{
  const size_t cell = packed_cell_mem_cost();
  channel_t *next = chan();

  // Oldest: a directory connection with no stream behind it.
  tick();
  dir_connection_t *old_dir = dir_connection_new(AF_INET);
  old_dir->base_.state = DIR_CONN_STATE_CLIENT_READING;
  old_dir->base_.purpose = DIR_PURPOSE_FETCH_CONSENSUS;
  listed(&old_dir->base_, 100);
  // Next: a circuit holding 4 cells and, through its stream, a linked
  // directory connection.
  const uint32_t t1 = tick();
  origin_circuit_t *oldest_circ = origin();
  circuit_set_n_circid_chan(&oldest_circ->base_, 0x80000001, next);
  queue_cells(&oldest_circ->base_.n_chan_cells, 4, t1);
  // Tells the multiplexer about the four cells, so that the zero count checked later shows they
  // were taken back out.
  update_circuit_on_cmux(&oldest_circ->base_, CELL_DIRECTION_OUT);
  edge_connection_t *ap = stream(CONN_TYPE_AP);
  ap->on_circuit = &oldest_circ->base_;
  oldest_circ->p_streams = ap;
  dir_connection_t *linked_dir = dir_connection_new(AF_INET);
  linked_dir->base_.state = DIR_CONN_STATE_CLIENT_READING;
  linked_dir->base_.purpose = DIR_PURPOSE_FETCH_CONSENSUS;
  // The link makes this directory connection depend on the stream, and through it on the circuit:
  // its memory is to be freed and counted with them.
  connection_link_connections(&ap->base_, &linked_dir->base_);
  // The linked connection's data is 10 seconds newer than the circuit's cells. The circuit must
  // still be placed by its oldest data, the cells.
  tick();
  listed(&linked_dir->base_, 200);
  // Newer: a relay-side circuit, then one that survives.
  const uint32_t t3 = tick();
  or_circuit_t *middle = relay();
  // Queued on the previous-hop side this time; data waiting in either direction gives a circuit
  // its age.
  queue_cells(&middle->p_chan_cells, 3, t3);
  const uint32_t t4 = tick();
  or_circuit_t *young = relay();
  queue_cells(&young->base_.n_chan_cells, 5, t4);
  tick();
  // Nothing queued, so there is no old data to choose it for and nothing to gain by closing it.
  origin_circuit_t *empty = origin();
  tick();

  get_options_mutable()->MaxMemInQueues = 100000;
  // Sizes are taken before the call, because the buffers are emptied by it.
  const size_t dir_alloc = allocation(&old_dir->base_);
  // The stream's own buffers count along with those of the connection linked to it.
  const size_t linked_alloc = allocation(&linked_dir->base_) + allocation(&ap->base_);
  const size_t cells_before = cell_queues_get_total_allocation();
  // Enough to need the directory connection and both older circuits,
  // not the young one.
  const size_t target = 90000;
  // One byte more than the directory connection and the oldest circuit give back together. That
  // byte forces the walk on to the middle circuit, whose three cells cover it, and the walk stops
  // before the young one.
  const size_t need = dir_alloc + 4 * cell + linked_alloc + 1;
  LogCapture log(LOG_NOTICE);
  circuits_handle_oom(target + need);

  EXPECT_TRUE(old_dir->base_.marked_for_close);
  EXPECT_EQ(buf_datalen(old_dir->base_.outbuf), 0u);
  // Its buffer is emptied but it is not marked itself; closing it is left to the end of the stream
  // it is linked to.
  EXPECT_FALSE(linked_dir->base_.marked_for_close);
  EXPECT_EQ(buf_datalen(linked_dir->base_.outbuf), 0u);
  EXPECT_TRUE(oldest_circ->base_.marked_for_close);
  EXPECT_EQ(oldest_circ->base_.marked_for_close_orig_reason, END_CIRC_REASON_RESOURCELIMIT);
  EXPECT_EQ(oldest_circ->base_.n_chan_cells.n, 0);
  EXPECT_EQ(circuitmux_num_cells(next->cmux), 0u);
  EXPECT_TRUE(middle->base_.marked_for_close);
  EXPECT_EQ(middle->p_chan_cells.n, 0);
  EXPECT_FALSE(young->base_.marked_for_close);
  EXPECT_EQ(young->base_.n_chan_cells.n, 5);
  EXPECT_FALSE(empty->base_.marked_for_close);
  // Oldest first, with every index rewritten.
  EXPECT_EQ(smartlist_get(circuit_get_global_list(), 0), &oldest_circ->base_);
  // The connection array is sorted by age too, although this connection was also the first one
  // added.
  EXPECT_EQ(smartlist_get(get_connection_array(), 0), &old_dir->base_);
  EXPECT_TRUE(indexes_match());

  // More than was needed: a circuit is freed whole, so the middle one adds all of its three cells.
  const size_t freed = dir_alloc + 4 * cell + linked_alloc + 3 * cell;
  const std::vector<std::string> lines = notices(log);
  ASSERT_EQ(lines.size(), 2u);
  // Position 0 means the line starts with this text, and the total in it is the one from before
  // anything was freed.
  EXPECT_EQ(lines[0].find("We're low on memory (cell queues total alloc: " +
                          std::to_string(cells_before)),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("Killing circuits withover-long queues. (This behavior is controlled "
                          "by MaxMemInQueues.)"),
            std::string::npos);
  // The two killed circuits are still in the global list at this point, waiting for a close pass,
  // but are not counted as alive; the young and the empty one are.
  EXPECT_EQ(lines[1], "Removed " + std::to_string(freed) +
                          " bytes by killing 2 circuits; 2 circuits remain alive. Also killed 1 "
                          "non-linked directory connections.");
}

// Path bias may refuse the mark: that circuit keeps its data, counts for
// nothing, and the walk goes on to the next.
TEST_F(CircuitOom, ACircuitLeftOpenIsSkipped)
{
  const size_t cell = packed_cell_mem_cost();
  origin_circuit_t *kept = origin();
  queue_cells(&kept->base_.n_chan_cells, 4, tick());
  or_circuit_t *next = relay();
  queue_cells(&next->base_.n_chan_cells, 2, tick());
  tick();
  // Only origin circuits ask path bias, so `kept` refuses the mark while `next`, on the relay
  // side, accepts it.
  pathbias_answer = -1;
  get_options_mutable()->MaxMemInQueues = 10000;
  LogCapture log(LOG_INFO);
  // Over the target of 9000 by exactly two cells. Had the four cells of `kept` been counted as
  // freed, the walk would have stopped there and `next` would have survived.
  circuits_handle_oom(9000 + 2 * cell);
  EXPECT_FALSE(kept->base_.marked_for_close);
  EXPECT_EQ(kept->base_.n_chan_cells.n, 4);
  EXPECT_TRUE(next->base_.marked_for_close);
  EXPECT_EQ(next->base_.n_chan_cells.n, 0);
  // This message would mean that the walk tried to free the data of a circuit that is still in
  // use.
  EXPECT_FALSE(log.contains("Called on non-marked circuit"));
  EXPECT_TRUE(log.contains("Removed " + std::to_string(2 * cell) +
                           " bytes by killing 1 circuits; 1 circuits remain alive."));
}

// Shutdown releases every kind in every state, marked or not, telling
// nobody (LeakSanitizer checks the memory).
TEST_F(CircuitClose, FreeAllTellsNobody)
{
  channel_t *a = chan();
  channel_t *b = chan();
  for (uint8_t state : {CIRCUIT_STATE_BUILDING, CIRCUIT_STATE_CHAN_WAIT, CIRCUIT_STATE_GUARD_WAIT,
                        CIRCUIT_STATE_OPEN}) {
    origin_circuit_t *o = origin(state);
    // Adding the state gives each circuit on the channel its own ID; two circuits cannot share a
    // pair.
    circuit_set_n_circid_chan(&o->base_, 0x80000000 | (state + 1), a);
    queue_cells(&o->base_.n_chan_cells, 2, 0);
    or_circuit_t *r = relay(0x100 + state, b);
    // A relay-side circuit is not built hop by hop from here; its early state is waiting for its
    // handshake to be answered.
    r->base_.state = state == CIRCUIT_STATE_BUILDING ? CIRCUIT_STATE_ONIONSKIN_PENDING : state;
    queue_cells(&r->p_chan_cells, 2, 0);
    // Made directly and not through stream(): circuit_free_all() frees lookups in progress along
    // with their circuit, and an entry in `conns_` would have TearDown() free them again.
    edge_connection_t *resolving = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    resolving->base_.state = EXIT_CONN_STATE_RESOLVING;
    resolving->base_.purpose = EXIT_PURPOSE_RESOLVE;
    resolving->on_circuit = &r->base_;
    r->resolving_streams = resolving;
  }
  // One circuit is left marked with no pass run, so the release also meets a circuit that sits in
  // the pending list.
  circuit_mark_for_close(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)),
                         END_CIRC_REASON_FINISHED);
  told.clear();
  circuit_free_all();
  EXPECT_EQ(smartlist_len(circuit_get_global_list()), 0);
  EXPECT_TRUE(told.empty());
  // The channels are open and could send, so a count of 0 shows that shutdown writes no DESTROY
  // and flushes no queued cell.
  EXPECT_EQ(fake_of(a)->n_written + fake_of(b)->n_written, 0);
  EXPECT_EQ(circuitmux_num_circuits(a->cmux) + circuitmux_num_circuits(b->cmux), 0u);
  // No reservation remains either: every circuit gave up its pair on the way out.
  EXPECT_EQ(chan_circid_map_size(), 0u);
}
