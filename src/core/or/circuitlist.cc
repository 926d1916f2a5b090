/*
 * Keeps the process-wide lists of circuits and carries each circuit from creation through marking
 * to release. A new circuit joins the global list, an origin circuit a second list too, and each
 * remembers its slot so that removal needs no search. Marking records the reason and queues the
 * circuit; a later pass takes it off the lists, informs channels, streams and controllers, and
 * frees it. Memory pressure marks the circuits with the oldest data and empties their queues at
 * once, while shutdown frees all without notice. The state setter keeps the waiting lists in step
 * with the state.
 */
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include <cstring>

#include <algorithm>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_queue.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitstats.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/relay.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "feature/stats/predict_ports.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Origin and relay circuits alike. The order carries no meaning: removal moves the last element
// into the gap, and memory pressure sorts the list in place.
smartlist_t *global_circuitlist = nullptr;
// Origin circuits only. Each is in the global list too and has a separate index for this one.
smartlist_t *global_origin_circuit_list = nullptr;
// Circuits in CIRCUIT_STATE_CHAN_WAIT. circuit_set_state() adds and removes them; one that is
// closed while still waiting leaves in circuit_about_to_free().
smartlist_t *circuits_pending_chans = nullptr;
smartlist_t *circuits_pending_other_guards = nullptr;
// Marked circuits not yet released. circuit_close_all_marked() takes the whole list and leaves
// null behind.
smartlist_t *circuits_pending_close = nullptr;
// The answer last stored by circuit_cache_opened_circuit_state(); it can lag behind the circuits
// until the next scan.
int any_opened_circs_cached_val = 0;
// The next global_identifier. It starts at 1, so the log lines can print 0 for a relay circuit.
uint32_t n_circuits_allocated = 1;

// Creates a registry on first use. The parameter is a reference, so the global itself is filled in
// and not a copy of it.
smartlist_t *list_of(smartlist_t *&list)
{
  if (!list)
    list = smartlist_new();
  return list;
}

// Calls into other subsystems go through this table, so that they can be swapped at run time
// through circuitlist_hooks().
circuitlist_hooks_t hooks;

// Removes a circuit from a registry kept by index, moving the last element
// into its slot.
void remove_by_index(smartlist_t *list, void *circ, int &idx,
                     int &(*index_of)(void *elt))
{
  // idx refers to the field inside the circuit, so a stale index or -1 stops here before another
  // element is deleted in its place.
  zub_require(idx >= 0 && idx < smartlist_len(list));
  zub_require(smartlist_get(list, idx) == circ);
  const int last = smartlist_len(list) - 1;
  // With five elements and idx 1, element 4 moves to slot 1, its own index becomes 1, and slot 4
  // is deleted. An element that is already last needs no move.
  if (idx != last) {
    void *moved = smartlist_get(list, last);
    smartlist_set(list, idx, moved);
    index_of(moved) = idx;
  }
  smartlist_del(list, last);
  // -1 means unlisted. circuit_free_() tests for it and so does not remove the circuit a second
  // time after the close pass.
  idx = -1;
}

// Tells remove_by_index(), which sees untyped elements, where the index lives. The element must be
// the circuit_t pointer that the global list stores.
int &circuitlist_idx_of(void *elt)
{
  return static_cast<circuit_t *>(elt)->global_circuitlist_idx;
}

// The same for the origin list, whose elements are origin_circuit_t pointers and not pointers to
// their base_.
int &origin_list_idx_of(void *elt)
{
  return static_cast<origin_circuit_t *>(elt)->global_origin_circuit_list_idx;
}

// Sets up what both kinds of circuit share and registers the circuit. The caller must have set the
// magic first, since from here on others can find the circuit through the global list.
void init_circuit_base(circuit_t *circ)
{
  zub_gettimeofday(&circ->timestamp_created);
  circ->timestamp_began = circ->timestamp_created;
  circ->package_window = circuit_initial_package_window();
  // Fixed, while the package window follows a consensus parameter.
  circ->deliver_window = 1000;
  cell_queue_init(&circ->n_chan_cells);
  smartlist_add(list_of(global_circuitlist), circ);
  circ->global_circuitlist_idx = smartlist_len(global_circuitlist) - 1;
}

// Releases one hop of a ring.
void circuit_free_cpath_node(crypt_path_t *victim)
{
  // Null is accepted, as circuit_free_() passes pending_final_cpath without a test.
  if (!victim)
    return;
  relay_crypto_clear(&victim->crypto);
  onion_handshake_state_release(&victim->handshake_state);
  crypto_dh_free(victim->rend_dh_handshake_state);
  extend_info_free(victim->extend_info);
  // The hop held key material, so it is overwritten before its memory goes back. This must follow
  // the releases above, which still read its pointers.
  memwipe(victim, 0xBB, sizeof(crypt_path_t));
  zub_free(victim);
}

// Drops one reference to a shared pending hop.
void cpath_ref_decref(crypt_path_reference_t *cpath_ref)
{
  if (!cpath_ref)
    return;
  // Only the last holder frees the hop and the counter: with a refcount of 2, the first call
  // leaves 1 and touches nothing else.
  if (--cpath_ref->refcount == 0) {
    circuit_free_cpath_node(cpath_ref->cpath);
    zub_free(cpath_ref);
  }
}

// An unknown value's text, formatted into the caller's static buffer.
template <size_t N>
const char *unknown_text(char (&buf)[N], const char *fmt, int value)
{
  // The text lasts until the next unknown value is written to the same buffer, so callers must not
  // keep the pointer.
  zub_snprintf(buf, N, fmt, value);
  return buf;
}

// Walks the ring once, checking each hop by itself and then its state against the hop before it. A
// ring cut short by a null link fails.
void assert_cpath_ok(const crypt_path_t *cp)
{
  const crypt_path_t *start = cp;
  do {
    assert_cpath_layer_ok(cp);
    // Open hops, then at most one awaiting keys, then closed ones.
    if (cp != start) {
      // The first hop is left out because its prev is the last hop of the ring. Open, open,
      // awaiting, closed passes; open, closed, open fails at the third hop.
      if (cp->state == CPATH_STATE_AWAITING_KEYS)
        zub_require(cp->prev->state == CPATH_STATE_OPEN);
      else if (cp->state == CPATH_STATE_OPEN)
        zub_require(cp->prev->state == CPATH_STATE_OPEN);
    }
    cp = cp->next;
    zub_require(cp);
  } while (cp != start);
}

}  // namespace

// ---- Test seams and hooks

circuitlist_hooks_t *circuitlist_hooks(void)
{
  // The live table, not a copy: a change made through this pointer applies from the next call on.
  return &hooks;
}

void circuitlist_hooks_reset(void)
{
  // A freshly constructed table brings back the default entries and drops any replacement made
  // since.
  hooks = circuitlist_hooks_t();
}

// These getters create an empty list where there is none, so the result can be walked without a
// null test.
smartlist_t *circuit_get_pending_chans_list(void) { return list_of(circuits_pending_chans); }
smartlist_t *circuit_get_pending_other_guards_list(void)
{
  return list_of(circuits_pending_other_guards);
}
smartlist_t *circuit_get_pending_close_list(void) { return list_of(circuits_pending_close); }

// ---- Creating and registering

int circuit_initial_package_window(void)
{
  // After the name come the default, the minimum and the maximum, so a consensus value of 50 comes
  // back as 100.
  const int32_t num = networkstatus_get_param(nullptr, "circwindow", 1000, 100, 1000);
  return num < 0 ? 1000 : int(num);
}

// Allocates a circuit that starts here, registers it in both lists and chooses how long it may
// stay idle.
origin_circuit_t *origin_circuit_new(void)
{
  auto *circ = static_cast<origin_circuit_t *>(zub_malloc_zero(sizeof(origin_circuit_t)));
  circ->base_.magic = ORIGIN_CIRCUIT_MAGIC;
  // Zeroed memory would read as slot 0, a real position, so both indices say unlisted until the
  // lists hold the circuit.
  circ->base_.global_circuitlist_idx = -1;
  circ->global_origin_circuit_list_idx = -1;
  // A random start between 0 and 65535, the full span of a 16-bit ID.
  circ->next_stream_id = streamid_t(crypto_rand_int(1 << 16));
  circ->global_identifier = n_circuits_allocated++;
  // Seven or eight, so the count does not mark the circuit as ours.
  circ->remaining_relay_early_cells = 8u - unsigned(crypto_rand_int(2));
  init_circuit_base(&circ->base_);

  smartlist_add(list_of(global_origin_circuit_list), circ);
  circ->global_origin_circuit_list_idx = smartlist_len(global_origin_circuit_list) - 1;

  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  hooks.circuit_build_times_update_last_circ(cbt);

  const int learn_timeout =
      networkstatus_get_param(nullptr, "cbtlearntimeout", 180, 10, 60000);
  const time_t now = approx_time();
  const int prediction_time_remaining = hooks.predicted_ports_prediction_time_remaining(now);
  // While build times are still being learned, circuits are wanted for their timing and not for
  // predicted ports, so they get the learning timeout.
  if (!hooks.circuit_build_times_disabled(get_options()) &&
      hooks.circuit_build_times_needs_circuits(cbt)) {
    circ->circuit_idle_timeout = learn_timeout;
  } else {
    // Idle circuits live as long as predicted ports keep asking for them,
    // with a little noise so they do not all expire together.
    const int noise_range = prediction_time_remaining / 20;
    // With 3600 seconds remaining the noise range is 180, so the timeout falls between 3601 and
    // 3781. Below 20 seconds the division gives 0 and no noise is added: 19 gives 20, and 0 gives
    // 1.
    circ->circuit_idle_timeout = prediction_time_remaining + 1 +
                                 (noise_range > 0 ? crypto_rand_int(noise_range + 1) : 0);
    // A remaining time of -1 ends up here, as -1 + 1 is 0. The learning timeout is at least 10, so
    // the circuit still gets a positive one.
    if (circ->circuit_idle_timeout <= 0) {
      log_warn(LD_BUG,
               "Circuit chose a negative idle timeout of %d based on %d seconds of "
               "predictive building remaining.",
               circ->circuit_idle_timeout, prediction_time_remaining);
      circ->circuit_idle_timeout = learn_timeout;
    }
    log_info(LD_CIRC,
             "Circuit %u chose an idle timeout of %d based on %d seconds of predictive "
             "building remaining.",
             unsigned(circ->global_identifier), circ->circuit_idle_timeout,
             prediction_time_remaining);
  }
  return circ;
}

// Allocates the relay side of a circuit. p_chan may be null; the circuit then has no previous
// channel until circuit_set_p_circid_chan() gives it one.
or_circuit_t *or_circuit_new(circid_t p_circ_id, channel_t *p_chan)
{
  auto *circ = static_cast<or_circuit_t *>(zub_malloc_zero(sizeof(or_circuit_t)));
  circ->base_.magic = OR_CIRCUIT_MAGIC;
  circ->base_.global_circuitlist_idx = -1;
  // Has to be ready before the circuit is tied to its channel. init_circuit_base() sets up only
  // the queue towards the next hop.
  cell_queue_init(&circ->p_chan_cells);
  if (p_chan)
    circuit_set_p_circid_chan(circ, p_circ_id, p_chan);
  // The full eight, so an origin that starts with either seven or eight stays within it.
  circ->remaining_relay_early_cells = 8;
  init_circuit_base(&circ->base_);
  return circ;
}

// Changes the state and moves the circuit between the waiting lists to match. Writing the field
// directly would leave a list out of step, which assert_circuit_ok() detects for the channel list.
void circuit_set_state(circuit_t *circ, uint8_t state)
{
  zub_require(circ);
  // Setting the present state again changes nothing, so a waiting circuit keeps its place in its
  // list.
  if (state == circ->state)
    return;
  smartlist_t *pending_chans = list_of(circuits_pending_chans);
  smartlist_t *pending_guards = list_of(circuits_pending_other_guards);
  // The old state decides which list to leave and the new one which to join, so circ->state must
  // keep its old value until the last line.
  if (circ->state == CIRCUIT_STATE_CHAN_WAIT)
    smartlist_remove(pending_chans, circ);
  if (state == CIRCUIT_STATE_CHAN_WAIT)
    smartlist_add(pending_chans, circ);
  if (circ->state == CIRCUIT_STATE_GUARD_WAIT)
    smartlist_remove(pending_guards, circ);
  if (state == CIRCUIT_STATE_GUARD_WAIT)
    smartlist_add(pending_guards, circ);
  // A create cell is stored only while the circuit waits for its next channel, so by now it must
  // have been used and released.
  if (state == CIRCUIT_STATE_GUARD_WAIT || state == CIRCUIT_STATE_OPEN)
    zub_require(!circ->n_chan_create_cell);
  circ->state = state;
}

smartlist_t *circuit_get_global_list(void)
{
  // The list itself, not a copy. Circuits may be marked while it is walked, because they stay
  // listed until the close pass.
  return list_of(global_circuitlist);
}

smartlist_t *circuit_get_global_origin_circuit_list(void)
{
  return list_of(global_origin_circuit_list);
}

// Looks for one open three-hop origin circuit and stores the answer for
// circuit_any_opened_circuits_cached(). Circuits that only measure timeouts do not count, nor do
// shorter or longer paths.
int circuit_any_opened_circuits(void)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), const origin_circuit_t *,
                           next_circ) {
    // The flag and the state are both needed: has_opened tells that the circuit opened at some
    // time, the state that it is open now, which it is not while being extended further.
    if (!next_circ->base_.marked_for_close && next_circ->has_opened &&
        next_circ->base_.state == CIRCUIT_STATE_OPEN &&
        next_circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
        next_circ->build_state && next_circ->build_state->desired_path_len == 3) {
      circuit_cache_opened_circuit_state(1);
      return 1;
    }
  } SMARTLIST_FOREACH_END(next_circ);
  circuit_cache_opened_circuit_state(0);
  return 0;
}

void circuit_cache_opened_circuit_state(int circuits_are_opened)
{
  any_opened_circs_cached_val = circuits_are_opened;
}

int circuit_any_opened_circuits_cached(void)
{
  return any_opened_circs_cached_val;
}

// ---- Texts

const char *circuit_state_to_string(int state)
{
  // Used for unknown states only; the known ones return string literals.
  static char buf[64];
  switch (state) {
    case CIRCUIT_STATE_BUILDING: return "doing handshakes";
    case CIRCUIT_STATE_ONIONSKIN_PENDING: return "processing the onion";
    case CIRCUIT_STATE_CHAN_WAIT: return "connecting to server";
    case CIRCUIT_STATE_GUARD_WAIT: return "waiting to see how other guards perform";
    case CIRCUIT_STATE_OPEN: return "open";
    default:
      log_warn(LD_BUG, "Unknown circuit state %d", state);
      return unknown_text(buf, "unknown state [%d]", state);
  }
}

const char *circuit_purpose_to_string(uint8_t purpose)
{
  // The purpose is a uint8_t, so UNKNOWN_255 is as long as this text gets.
  static char buf[32];
  switch (purpose) {
    case CIRCUIT_PURPOSE_OR: return "Circuit at relay";
    case CIRCUIT_PURPOSE_INTRO_POINT: return "Acting as intro point";
    case CIRCUIT_PURPOSE_REND_POINT_PENDING: return "Acting as rendezvous (pending)";
    case CIRCUIT_PURPOSE_REND_ESTABLISHED: return "Acting as rendezvous (established)";
    case CIRCUIT_PURPOSE_C_GENERAL: return "General-purpose client";
    case CIRCUIT_PURPOSE_C_INTRODUCING:
      return "Hidden service client: Connecting to intro point";
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
      return "Hidden service client: Waiting for ack from intro point";
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED:
      return "Hidden service client: Received ack from intro point";
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      return "Hidden service client: Establishing rendezvous point";
    case CIRCUIT_PURPOSE_C_REND_READY: return "Hidden service client: Pending rendezvous point";
    case CIRCUIT_PURPOSE_C_REND_READY_ACKED:
      return "Hidden service client: Pending rendezvous point (ack received)";
    case CIRCUIT_PURPOSE_C_REND_JOINED: return "Hidden service client: Active rendezvous point";
    case CIRCUIT_PURPOSE_C_HSDIR_GET: return "Hidden service client: Fetching HS descriptor";
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT: return "Measuring circuit timeout";
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      return "Hidden service: Establishing introduction point";
    case CIRCUIT_PURPOSE_S_INTRO: return "Hidden service: Introduction point";
    case CIRCUIT_PURPOSE_S_CONNECT_REND: return "Hidden service: Connecting to rendezvous point";
    case CIRCUIT_PURPOSE_S_REND_JOINED: return "Hidden service: Active rendezvous point";
    case CIRCUIT_PURPOSE_S_HSDIR_POST: return "Hidden service: Uploading HS descriptor";
    case CIRCUIT_PURPOSE_TESTING: return "Testing circuit";
    case CIRCUIT_PURPOSE_CONTROLLER: return "Circuit made by controller";
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING: return "Path-bias testing circuit";
    case CIRCUIT_PURPOSE_HS_VANGUARDS: return "Hidden service: Pre-built vanguard circuit";
    default: return unknown_text(buf, "UNKNOWN_%d", purpose);
  }
}

// Controllers see coarser names than the logs do, so several purposes share one: the four relay
// purposes all give SERVER. Controllers match on these words, so changing one changes what they
// understand.
const char *circuit_purpose_to_controller_string(uint8_t purpose)
{
  static char buf[32];
  switch (purpose) {
    case CIRCUIT_PURPOSE_OR:
    case CIRCUIT_PURPOSE_INTRO_POINT:
    case CIRCUIT_PURPOSE_REND_POINT_PENDING:
    case CIRCUIT_PURPOSE_REND_ESTABLISHED: return "SERVER";
    case CIRCUIT_PURPOSE_C_GENERAL: return "GENERAL";
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED: return "HS_CLIENT_INTRO";
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY:
    case CIRCUIT_PURPOSE_C_REND_READY_ACKED:
    case CIRCUIT_PURPOSE_C_REND_JOINED: return "HS_CLIENT_REND";
    case CIRCUIT_PURPOSE_C_HSDIR_GET: return "HS_CLIENT_HSDIR";
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT: return "MEASURE_TIMEOUT";
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_INTRO: return "HS_SERVICE_INTRO";
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
    case CIRCUIT_PURPOSE_S_REND_JOINED: return "HS_SERVICE_REND";
    case CIRCUIT_PURPOSE_S_HSDIR_POST: return "HS_SERVICE_HSDIR";
    case CIRCUIT_PURPOSE_TESTING: return "TESTING";
    case CIRCUIT_PURPOSE_CONTROLLER: return "CONTROLLER";
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING: return "PATH_BIAS_TESTING";
    case CIRCUIT_PURPOSE_HS_VANGUARDS: return "HS_VANGUARDS";
    default: return unknown_text(buf, "UNKNOWN_%d", purpose);
  }
}

// The hidden-service stage of a circuit as controllers see it. Null is a normal answer for a
// purpose without such stages; an unlisted purpose gives null too, but logs a bug first.
const char *circuit_purpose_to_controller_hs_state_string(uint8_t purpose)
{
  switch (purpose) {
    default:
      log_fn(LOG_WARN, LD_BUG, "Unrecognized circuit purpose: %d", int(purpose));
      zub_unreachable_once();
      return nullptr;
    case CIRCUIT_PURPOSE_OR:
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
    case CIRCUIT_PURPOSE_TESTING:
    case CIRCUIT_PURPOSE_CONTROLLER:
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
    case CIRCUIT_PURPOSE_HS_VANGUARDS: return nullptr;
    case CIRCUIT_PURPOSE_INTRO_POINT: return "OR_HSSI_ESTABLISHED";
    case CIRCUIT_PURPOSE_REND_POINT_PENDING: return "OR_HSCR_ESTABLISHED";
    case CIRCUIT_PURPOSE_REND_ESTABLISHED: return "OR_HS_R_JOINED";
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_HSDIR_GET: return "HSCI_CONNECTING";
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT: return "HSCI_INTRO_SENT";
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED: return "HSCI_DONE";
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND: return "HSCR_CONNECTING";
    case CIRCUIT_PURPOSE_C_REND_READY: return "HSCR_ESTABLISHED_IDLE";
    case CIRCUIT_PURPOSE_C_REND_READY_ACKED: return "HSCR_ESTABLISHED_WAITING";
    case CIRCUIT_PURPOSE_C_REND_JOINED: return "HSCR_JOINED";
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_HSDIR_POST: return "HSSI_CONNECTING";
    case CIRCUIT_PURPOSE_S_INTRO: return "HSSI_ESTABLISHED";
    case CIRCUIT_PURPOSE_S_CONNECT_REND: return "HSSR_CONNECTING";
    case CIRCUIT_PURPOSE_S_REND_JOINED: return "HSSR_JOINED";
  }
}

int circuit_purpose_is_hidden_service(uint8_t purpose)
{
  // The two range tests lean on the numbering of the purposes: a new purpose numbered between
  // either pair of bounds counts as hidden-service without any change here.
  if (purpose >= CIRCUIT_PURPOSE_C_INTRODUCING && purpose <= CIRCUIT_PURPOSE_C_HSDIR_GET)
    return 1;
  if (purpose >= CIRCUIT_PURPOSE_S_ESTABLISH_INTRO && purpose <= CIRCUIT_PURPOSE_S_HSDIR_POST)
    return 1;
  return purpose == CIRCUIT_PURPOSE_HS_VANGUARDS;
}

int circuit_should_use_vanguards(uint8_t purpose)
{
  const or_options_t *options = get_options();
  // Pinned nodes for the second or third layer are the switch. With neither option set, no purpose
  // uses vanguards.
  if (!options->HSLayer2Nodes && !options->HSLayer3Nodes)
    return 0;
  return circuit_purpose_is_hidden_service(purpose);
}

// ---- Releasing

void circuit_clear_cpath(origin_circuit_t *circ)
{
  // Frees the hops after the first and then the first itself, since the loop needs head as its end
  // mark. For a path of A, B, C the order is B, C, A.
  crypt_path_t *head = circ->cpath;
  if (!head)
    return;
  // The ring may be cut short; each hop goes once either way.
  crypt_path_t *victim = head->next;
  while (victim && victim != head) {
    // Read before the free, which wipes the hop.
    crypt_path_t *next = victim->next;
    circuit_free_cpath_node(victim);
    victim = next;
  }
  circuit_free_cpath_node(head);
  circ->cpath = nullptr;
}

void circuit_clear_testing_cell_stats(circuit_t *circ)
{
  // A circuit without statistics is accepted, so circuit_free_() need not look first.
  if (!circ || !circ->testing_cell_stats)
    return;
  SMARTLIST_FOREACH(circ->testing_cell_stats, void *, ent, zub_free(ent));
  smartlist_free(circ->testing_cell_stats);
}

// Releases a circuit and what it owns without telling any peer; where peers must hear of it,
// circuit_about_to_free() comes first. Works both on listed circuits and on those already taken
// off the registries.
void circuit_free_(circuit_t *circ)
{
  if (!circ)
    return;
  // Saved for the log line, as releasing the channel further down resets the field.
  const circid_t n_circ_id = circ->n_circ_id;
  void *mem;
  size_t memlen;
  bool should_free = true;

  circuit_clear_testing_cell_stats(circ);
  hooks.hs_circ_cleanup(circ);

  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    // The address and size of the whole origin or relay struct, so that the wipe at the end covers
    // more than the shared base.
    mem = ocirc;
    memlen = sizeof(origin_circuit_t);
    // After the close pass this is already -1. circuit_free_all() leaves the removal to this
    // function.
    if (ocirc->global_origin_circuit_list_idx != -1)
      remove_by_index(list_of(global_origin_circuit_list), ocirc,
                      ocirc->global_origin_circuit_list_idx, origin_list_idx_of);

    if (ocirc->half_streams) {
      SMARTLIST_FOREACH(ocirc->half_streams, half_edge_t *, half_conn, half_edge_free(half_conn));
      smartlist_free(ocirc->half_streams);
    }
    if (ocirc->build_state) {
      // The build state owns the exit record, a last hop not yet joined to the path, and one
      // reference to a shared hop. The shared hop lives on while someone else holds a reference.
      extend_info_free(ocirc->build_state->chosen_exit);
      circuit_free_cpath_node(ocirc->build_state->pending_final_cpath);
      cpath_ref_decref(ocirc->build_state->service_pending_final_cpath_ref);
      zub_free(ocirc->build_state);
    }
    if (ocirc->guard_state)
      hooks.entry_guard_cancel(&ocirc->guard_state);

    circuit_clear_cpath(ocirc);
    crypto_pk_free(ocirc->intro_key);
    if (ocirc->rend_data) {
      // In parentheses, so that the freeing macro of the same name stays out.
      (hooks.rend_data_free)(ocirc->rend_data);
      ocirc->rend_data = nullptr;
    }
    if (ocirc->hs_ident) {
      hooks.hs_ident_circuit_free(ocirc->hs_ident);
      ocirc->hs_ident = nullptr;
    }
    zub_free(ocirc->dest_address);
    if (ocirc->socks_username) {
      // Credentials are overwritten before the free, by their stored length, since they may
      // contain zero bytes.
      memwipe(ocirc->socks_username, 0x12, ocirc->socks_username_len);
      zub_free(ocirc->socks_username);
    }
    if (ocirc->socks_password) {
      memwipe(ocirc->socks_password, 0x06, ocirc->socks_password_len);
      zub_free(ocirc->socks_password);
    }
    addr_policy_list_free(ocirc->prepend_policy);
  } else {
    or_circuit_t *ocirc = TO_OR_CIRCUIT(circ);
    mem = ocirc;
    memlen = sizeof(or_circuit_t);
    if (get_options()->CellStatistics)
      hooks.rep_hist_buffer_stats_add_circ(circ, approx_time());
    // A worker still holds the job: the reply handler frees what is left.
    should_free = ocirc->workqueue_entry == nullptr;
    relay_crypto_clear(&ocirc->crypto);
    // The partner points back here and would be left with a dangling pointer. Marking has cut the
    // link already, but circuit_free_all() comes here without marking.
    if (ocirc->rend_splice) {
      or_circuit_t *other = ocirc->rend_splice;
      zub_require(other->base_.magic == OR_CIRCUIT_MAGIC);
      other->rend_splice = nullptr;
    }
    // Gives up the (channel, ID) pair while the struct is intact, so that no lookup can return a
    // freed circuit.
    circuit_set_p_circid_chan(ocirc, 0, nullptr);
    cell_queue_clear(&ocirc->p_chan_cells);
  }

  extend_info_free(circ->n_hop);
  zub_free(circ->n_chan_create_cell);

  if (circ->global_circuitlist_idx != -1)
    remove_by_index(list_of(global_circuitlist), circ, circ->global_circuitlist_idx,
                    circuitlist_idx_of);

  circuit_set_n_circid_chan(circ, 0, nullptr);
  cell_queue_clear(&circ->n_chan_cells);

  log_info(LD_CIRC, "Circuit %u (id: %u) has been freed.", unsigned(n_circ_id),
           CIRCUIT_IS_ORIGIN(circ) ? unsigned(TO_ORIGIN_CIRCUIT(circ)->global_identifier) : 0u);

  // The log line has to come first: it reads the circuit's kind and identifier, which this
  // destroys.
  memwipe(mem, 0xAA, memlen);
  // While a worker still refers to the circuit its memory stays allocated. The magic is written
  // after the wipe, so the reply handler can tell that the circuit is dead.
  if (should_free)
    zub_free(mem);
  else
    circ->magic = DEAD_CIRCUIT_MAGIC;
}

// ---- Closing

namespace {

// Bytes of link overhead per cell on top of its wire size, for the
// written-bytes correction.
constexpr size_t kTlsPerCellOverhead = 29;
// Memory pressure trims the queues down to this share of MaxMemInQueues.
constexpr double kFractionOfDataToRetainOnOom = 0.90;

// Tells the circuit's streams that it is going away.
void destroy_streams(edge_connection_t *streams, circid_t circ_id)
{
  // Only walks the list; the callers reset their head pointer afterwards.
  for (edge_connection_t *conn = streams; conn; conn = conn->next_stream)
    connection_edge_destroy(circ_id, conn);
}

// Leaves one side of a circuit: its queued cells are dropped, the channel
// hears a DESTROY unless `send_destroy` is off or the channel is closing,
// and the (channel, ID) pair is released.
void leave_channel(circuit_t *circ, circuit_channel_direction_t side, int reason,
                   bool send_destroy)
{
  channel_t *chan;
  circid_t circ_id;
  // Channel and ID are copied up front and used from the copies, because the last step clears the
  // fields.
  if (side == CIRCUIT_N_CHAN) {
    chan = circ->n_chan;
    circ_id = circ->n_circ_id;
  } else {
    chan = TO_OR_CIRCUIT(circ)->p_chan;
    circ_id = TO_OR_CIRCUIT(circ)->p_circ_id;
  }
  if (!chan)
    return;
  // The queued cells go before the DESTROY is sent, so none of them can follow it.
  circuit_clear_cell_queue(circ, chan);
  if (send_destroy && !CHANNEL_CONDEMNED(chan))
    channel_send_destroy(circ_id, chan, reason);
  // The mux keeps its own record of the circuit and must drop it while the channel is still at
  // hand.
  circuitmux_detach_circuit(chan->cmux, circ);
  if (side == CIRCUIT_N_CHAN)
    circuit_set_n_circid_chan(circ, 0, nullptr);
  else
    circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
}

// The client learns of an introduction circuit that failed, unless a better
// point made it redundant: one awaiting its acknowledgement timed out or
// failed, one still on its way could not reach the point. An origin
// circuit's close reason is always NONE, so a timeout shows only in the
// reason it was closed with.
void report_intro_failure(origin_circuit_t *ocirc, int orig_reason)
{
  const circuit_t *circ = &ocirc->base_;
  const bool timed_out = orig_reason == END_CIRC_REASON_TIMEOUT;
  unsigned int failure;
  // Only an open circuit can wait for an acknowledgement, and an open circuit has an exit, so both
  // are required outright.
  if (circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    zub_require(circ->state == CIRCUIT_STATE_OPEN);
    zub_require(ocirc->build_state->chosen_exit);
    failure = timed_out ? INTRO_POINT_FAILURE_TIMEOUT : INTRO_POINT_FAILURE_GENERIC;
  } else if (circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCING && !timed_out) {
    // A circuit still being built may have no exit yet, and then there is no point to report. A
    // timeout during building does not get here and is not reported at all.
    if (!ocirc->build_state || !ocirc->build_state->chosen_exit)
      return;
    failure = INTRO_POINT_FAILURE_UNREACHABLE;
  } else {
    return;
  }
  if (orig_reason == END_CIRC_REASON_IP_NOW_REDUNDANT)
    return;
  // A circuit that carries hs_ident is reported through that route and ends here, so one failure
  // is not reported twice.
  if (ocirc->hs_ident) {
    hooks.hs_client_note_intro_circ_failure(ocirc, failure);
    return;
  }
  if (!ocirc->rend_data)
    return;
  if (failure == INTRO_POINT_FAILURE_UNREACHABLE)
    log_info(LD_REND,
             "Failed intro circ %s to %s (building circuit to intro point). Marking intro point "
             "as possibly unreachable.",
             safe_str_client(rend_data_get_address(ocirc->rend_data)),
             safe_str_client(ocirc->build_state->chosen_exit->nickname));
  else
    log_info(LD_REND, "Failed intro circ %s to %s (awaiting ack). %s",
             safe_str_client(rend_data_get_address(ocirc->rend_data)),
             safe_str_client(ocirc->build_state->chosen_exit->nickname),
             failure == INTRO_POINT_FAILURE_TIMEOUT ? "Recording timeout."
                                                    : "Removing from descriptor.");
  hooks.rend_client_report_intro_point_failure(ocirc->build_state->chosen_exit, ocirc->rend_data,
                                               failure);
}

// What must happen before a marked circuit is released: peers get their
// DESTROY, streams and controllers learn of the end, the waiting lists let
// go of it.
void circuit_about_to_free(circuit_t *circ)
{
  // Peers get the first value, controllers the second. An origin circuit closed for a timeout has
  // NONE here and TIMEOUT in orig_reason.
  const int reason = circ->marked_for_close_reason;
  const int orig_reason = circ->marked_for_close_orig_reason;
  const bool reached_open =
      circ->state == CIRCUIT_STATE_OPEN || circ->state == CIRCUIT_STATE_GUARD_WAIT;

  // The onion queue still points to this circuit and would otherwise hand out freed memory.
  if (circ->state == CIRCUIT_STATE_ONIONSKIN_PENDING)
    onion_pending_remove(TO_OR_CIRCUIT(circ));
  // A circuit in GUARD_WAIT has all its hops and waits only for the verdict on its guard, so
  // closing it there is not a failed build.
  if (!reached_open && CIRCUIT_IS_ORIGIN(circ))
    hooks.circuit_build_failed(TO_ORIGIN_CIRCUIT(circ));
  if (circ->state == CIRCUIT_STATE_CHAN_WAIT && circuits_pending_chans)
    smartlist_remove(circuits_pending_chans, circ);
  if (circuits_pending_other_guards)
    smartlist_remove(circuits_pending_other_guards, circ);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    control_event_circuit_status(
        ocirc, reached_open ? CIRC_EVENT_CLOSED : CIRC_EVENT_FAILED, orig_reason);
    report_intro_failure(ocirc, orig_reason);
  }

  leave_channel(circ, CIRCUIT_N_CHAN, reason, true);

  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    // Has to run before the previous side is released below, which resets the p_circ_id passed
    // here.
    destroy_streams(or_circ->n_streams, or_circ->p_circ_id);
    or_circ->n_streams = nullptr;
    // The client sees the DESTROY and knows its streams are gone; no END
    // is due.
    while (edge_connection_t *conn = or_circ->resolving_streams) {
      // The head moves on before the stream is closed, so the list never starts with a stream
      // already dealt with.
      or_circ->resolving_streams = conn->next_stream;
      // A stream marked earlier keeps its own end reason and is only detached from the circuit.
      if (!conn->base_.marked_for_close) {
        conn->edge_has_sent_end = 1;
        conn->end_reason = END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
        connection_mark_for_close(&conn->base_);
      }
      // The connection outlives the circuit until its own close pass, so it must not keep the
      // pointer.
      conn->on_circuit = nullptr;
    }
    leave_channel(circ, CIRCUIT_P_CHAN, reason, true);
  } else {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    destroy_streams(ocirc->p_streams, circ->n_circ_id);
    ocirc->p_streams = nullptr;
  }
}

// ---- Memory pressure

// How long the oldest data of a connection's buffers has waited.
uint32_t conn_get_buffer_age(const connection_t *conn, uint32_t now)
{
  // Stays 0 for missing or empty buffers, so such a connection sorts as the youngest.
  uint32_t age = 0;
  if (conn->outbuf)
    age = std::max(age, buf_get_oldest_chunk_timestamp(conn->outbuf, now));
  if (conn->inbuf)
    age = std::max(age, buf_get_oldest_chunk_timestamp(conn->inbuf, now));
  return age;
}

// The oldest buffered data of a list of streams and their linked
// connections.
uint32_t streams_max_data_age(const edge_connection_t *stream, uint32_t now)
{
  uint32_t age = 0;
  for (; stream; stream = stream->next_stream) {
    const connection_t *conn = &stream->base_;
    age = std::max(age, conn_get_buffer_age(conn, now));
    // Data waiting in a linked connection is on its way to or from the stream, so it counts
    // towards the circuit's age as well.
    if (conn->linked_conn)
      age = std::max(age, conn_get_buffer_age(conn->linked_conn, now));
  }
  return age;
}

uint32_t queue_head_age(const cell_queue_t *queue, uint32_t now)
{
  // Cells join at the tail, so the head is the oldest. Unsigned subtraction survives a wrapped
  // stamp: 5 - 0xFFFFFFFB is 10.
  return queue->head ? now - queue->head->inserted_timestamp : 0;
}

// How long the oldest cell or stream byte the circuit holds has waited.
uint32_t circuit_max_queued_item_age(const circuit_t *circ, uint32_t now)
{
  uint32_t age = queue_head_age(&circ->n_chan_cells, now);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    age = std::max(age, streams_max_data_age(CONST_TO_ORIGIN_CIRCUIT(circ)->p_streams, now));
  } else {
    const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(circ);
    age = std::max(age, queue_head_age(&or_circ->p_chan_cells, now));
    age = std::max(age, streams_max_data_age(or_circ->n_streams, now));
  }
  return age;
}

// Empties a connection's buffers (and a directory connection's compression
// state); the bytes that gives back.
size_t single_conn_free_bytes(connection_t *conn)
{
  size_t result = 0;
  if (conn->inbuf) {
    // Measured before the clear, which gives the memory back.
    result += buf_allocation(conn->inbuf);
    buf_clear(conn->inbuf);
  }
  if (conn->outbuf) {
    result += buf_allocation(conn->outbuf);
    buf_clear(conn->outbuf);
    // The number of bytes due for flushing has to go with the buffer, or a later write would look
    // for data that is gone.
    conn->outbuf_flushlen = 0;
  }
  if (conn->type == CONN_TYPE_DIR) {
    dir_connection_t *dir_conn = TO_DIR_CONN(conn);
    if (dir_conn->compress_state) {
      result += zub_compress_state_size(dir_conn->compress_state);
      zub_compress_free(dir_conn->compress_state);
    }
  }
  return result;
}

size_t marked_circuit_streams_free_bytes(edge_connection_t *stream)
{
  size_t result = 0;
  for (; stream; stream = stream->next_stream) {
    connection_t *conn = &stream->base_;
    result += single_conn_free_bytes(conn);
    // Covers the same connections as streams_max_data_age(), so the data that made a circuit old
    // is also the data that gets freed.
    if (conn->linked_conn)
      result += single_conn_free_bytes(conn->linked_conn);
  }
  return result;
}

size_t marked_circuit_free_stream_bytes(circuit_t *circ)
{
  if (CIRCUIT_IS_ORIGIN(circ))
    return marked_circuit_streams_free_bytes(TO_ORIGIN_CIRCUIT(circ)->p_streams);
  return marked_circuit_streams_free_bytes(TO_OR_CIRCUIT(circ)->n_streams);
}

// Drops a marked circuit's queued cells at once, without waiting for the
// close pass.
void marked_circuit_free_cells(circuit_t *circ)
{
  // Dropping cells from a live circuit would leave a gap in its traffic, so only a marked one may
  // be emptied.
  if (!circ->marked_for_close) {
    log_warn(LD_BUG, "Called on non-marked circuit");
    return;
  }
  cell_queue_clear(&circ->n_chan_cells);
  // The mux counts queued cells per circuit; without the reset it would still take the emptied
  // circuit for one with cells to send.
  if (circ->n_mux)
    circuitmux_clear_num_cells(circ->n_mux, circ);
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    cell_queue_clear(&or_circ->p_chan_cells);
    if (or_circ->p_mux)
      circuitmux_clear_num_cells(or_circ->p_mux, circ);
  }
}

size_t n_cells_in_circ_queues(const circuit_t *circ)
{
  size_t n = size_t(circ->n_chan_cells.n);
  if (!CIRCUIT_IS_ORIGIN(circ))
    n += size_t(CONST_TO_OR_CIRCUIT(circ)->p_chan_cells.n);
  return n;
}

size_t circuit_alloc_in_half_streams(const circuit_t *circ)
{
  if (!CIRCUIT_IS_ORIGIN(circ))
    return 0;
  const smartlist_t *half_streams = CONST_TO_ORIGIN_CIRCUIT(circ)->half_streams;
  // Counts the records only, not the storage of the list that holds them.
  return half_streams ? size_t(smartlist_len(half_streams)) * sizeof(half_edge_t) : 0;
}

// Sorts a registry kept by index, largest key first, and gives every
// element its new index.
template <class T, class Key, class Index>
void sort_oldest_first(smartlist_t *list, Key key, Index index_of)
{
  // Sorts the list's own array. Until the loop below has renumbered the elements their indices are
  // wrong, so nothing may be removed by index in between.
  T **begin = reinterpret_cast<T **>(list->list);
  std::stable_sort(begin, begin + list->num_used,
                   [&](const T *a, const T *b) { return key(a) > key(b); });
  for (int i = 0; i < list->num_used; ++i)
    index_of(begin[i]) = i;
}

}  // namespace

// Marks a circuit for closing and leaves the release to circuit_close_all_marked(), so pointers to
// it and loops over the registries stay valid until then. file and line name the caller for the
// logs; the line doubles as the marked flag, which is why 0 is refused.
void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file)
{
  const int orig_reason = reason;
  assert_circuit_ok(circ);
  zub_require(line);
  zub_require(file);

  // The first reason stands, and the circuit is not queued twice, which would free it twice.
  if (circ->marked_for_close) {
    log_warn(LD_BUG, "Duplicate call to circuit_mark_for_close at %s:%d (first at %s:%d)", file,
             line, circ->marked_for_close_file, circ->marked_for_close);
    return;
  }
  if (reason == END_CIRC_AT_ORIGIN) {
    if (!CIRCUIT_IS_ORIGIN(circ))
      log_warn(LD_BUG,
               "Specified 'at-origin' non-reason for ending circuit, but circuit was not at "
               "origin. (called %s:%d, purpose=%d)",
               file, line, circ->purpose);
    // The value only says that the close began here and means nothing to a peer, so NONE takes its
    // place.
    reason = END_CIRC_REASON_NONE;
  }
  if (CIRCUIT_IS_ORIGIN(circ)) {
    // Path bias may keep the circuit open to probe it; it closes it later.
    if (hooks.pathbias_check_close(TO_ORIGIN_CIRCUIT(circ), reason) == -1)
      return;
    // The origin tells nobody why.
    reason = END_CIRC_REASON_NONE;
  }
  // Done while the queues still hold their cells, since the counts are lost once they are emptied.
  // For an origin circuit both calls return at once.
  circuit_synchronize_written_or_bandwidth(circ, CIRCUIT_N_CHAN);
  circuit_synchronize_written_or_bandwidth(circ, CIRCUIT_P_CHAN);

  // The flag tells who gave the reason and is no part of its value. orig_reason keeps it.
  reason &= ~END_CIRC_REASON_FLAG_REMOTE;
  if (reason < END_CIRC_REASON_NONE || reason > END_CIRC_REASON_NOSUCHSERVICE) {
    // A peer's nonsense is no bug of ours.
    if (!(orig_reason & END_CIRC_REASON_FLAG_REMOTE))
      log_warn(LD_BUG, "Reason %d out of range at %s:%d", reason, file, line);
    reason = END_CIRC_REASON_NONE;
  }

  circ->marked_for_close = uint16_t(line);
  circ->marked_for_close_file = file;
  circ->marked_for_close_reason = reason;
  circ->marked_for_close_orig_reason = orig_reason;

  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    // Spliced circuits close together. The link is cut only after the partner is marked, because
    // assert_circuit_ok() wants the two pointers of an unmarked rendezvous circuit to match. The
    // nested call finds this circuit marked, clears its own pointer and returns.
    if (or_circuit_t *partner = or_circ->rend_splice) {
      // This circuit is marked already, so the partner's marking stops here.
      if (!partner->base_.marked_for_close)
        circuit_mark_for_close(&partner->base_, reason);
      or_circ->rend_splice = nullptr;
    }
  }

  hooks.hs_circ_cleanup(circ);
  // The circuit keeps its place in the global lists too; the close pass takes it out.
  smartlist_add(list_of(circuits_pending_close), circ);
  mainloop_schedule_postloop_cleanup();

  log_info(LD_GENERAL,
           "Circuit %u (id: %u) marked for close at %s:%d (orig reason: %d, new reason: %d)",
           unsigned(circ->n_circ_id),
           CIRCUIT_IS_ORIGIN(circ) ? unsigned(TO_ORIGIN_CIRCUIT(circ)->global_identifier) : 0u,
           file, line, orig_reason, reason);
}

void circuit_close_all_marked(void)
{
  if (!circuits_pending_close)
    return;
  // Circuits marked while this pass runs wait for the next one.
  smartlist_t *closing = circuits_pending_close;
  circuits_pending_close = nullptr;
  smartlist_t *lst = list_of(global_circuitlist);
  SMARTLIST_FOREACH_BEGIN (closing, circuit_t *, circ) {
    zub_require(circ->marked_for_close);
    // Off the registries before anyone is told, so code called from there cannot meet this circuit
    // while walking the lists.
    remove_by_index(lst, circ, circ->global_circuitlist_idx, circuitlist_idx_of);
    if (CIRCUIT_IS_ORIGIN(circ)) {
      origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
      remove_by_index(list_of(global_origin_circuit_list), ocirc,
                      ocirc->global_origin_circuit_list_idx, origin_list_idx_of);
    }
    // Telling the others needs the circuit whole, so it has to come before the free.
    circuit_about_to_free(circ);
    circuit_free_(circ);
  } SMARTLIST_FOREACH_END(circ);
  smartlist_free(closing);
}

void circuit_unlink_all_from_channel(channel_t *chan, int reason)
{
  smartlist_t *detached = smartlist_new();
  // Collects the circuits in a separate list first, since the loop below changes the links between
  // circuits and channel.
  channel_unlink_all_circuits(chan, detached);
  SMARTLIST_FOREACH_BEGIN (detached, circuit_t *, circ) {
    int mark = 0;
    // One copy per circuit, so the remote flag added for one does not carry over to the next.
    int circ_reason = reason;
    // The pairs go first, so no DESTROY is sent on the dying channel.
    if (circ->n_chan == chan) {
      circuit_set_n_circid_chan(circ, 0, nullptr);
      mark = 1;
      // The other side closed the link on us.
      if (chan->reason_for_closing != CHANNEL_CLOSE_REQUESTED)
        circ_reason |= END_CIRC_REASON_FLAG_REMOTE;
    }
    // Not an alternative to the test above: a circuit may use the same channel on both sides, and
    // then both pairs must go.
    if (!CIRCUIT_IS_ORIGIN(circ)) {
      or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      if (or_circ->p_chan == chan) {
        circuit_set_p_circid_chan(or_circ, 0, nullptr);
        mark = 1;
      }
    }
    if (!mark) {
      log_warn(LD_BUG, "Circuit on detached list which I had no reason to mark");
      continue;
    }
    // It may have been marked long ago, or a moment ago as the spliced partner of an earlier
    // circuit in this list. Marking it again would log a bug.
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, circ_reason);
  } SMARTLIST_FOREACH_END(circ);
  smartlist_free(detached);
}

void circuit_mark_all_unused_circs(void)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    // A timestamp_dirty of 0 means that the circuit has not been used yet.
    if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close && !circ->timestamp_dirty)
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  } SMARTLIST_FOREACH_END(circ);
}

void circuit_mark_all_dirty_circs_as_unusable(void)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    // Used circuits are not closed, as streams may still run on them; they are only kept from
    // taking new ones.
    if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close && circ->timestamp_dirty)
      mark_circuit_unusable_for_new_conns(TO_ORIGIN_CIRCUIT(circ));
  } SMARTLIST_FOREACH_END(circ);
}

void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ)
{
  zub_require(circ);
  circuit_t *base = &circ->base_;
  const int max_dirtiness = get_options()->MaxCircuitDirtiness;
  // A clean circuit is first stamped with the present time and then backdated like the others.
  // With a limit of 600, a stamp of 100000 becomes 99400, while a stamp of 500 becomes 1.
  if (!base->timestamp_dirty)
    base->timestamp_dirty = approx_time();
  // Backdated, so the circuit expires as over-dirty once its streams are
  // gone; never down to 0, which means clean.
  if (max_dirtiness >= base->timestamp_dirty)
    base->timestamp_dirty = 1;
  else
    base->timestamp_dirty -= max_dirtiness;
  circ->unusable_for_new_conns = 1;
}

void circuit_synchronize_written_or_bandwidth(const circuit_t *circ,
                                              circuit_channel_direction_t side)
{
  if (CIRCUIT_IS_ORIGIN(circ))
    return;
  const channel_t *chan;
  // With a cell size of 514, ten queued cells are noted as 10 * (514 + 29) = 5430 bytes.
  size_t cells;
  if (side == CIRCUIT_N_CHAN) {
    chan = circ->n_chan;
    cells = size_t(circ->n_chan_cells.n);
  } else {
    const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(circ);
    chan = or_circ->p_chan;
    cells = size_t(or_circ->p_chan_cells.n);
  }
  // With the channel gone its cell size is unknown; take the wider one.
  const size_t cell_size = chan ? get_cell_network_size(chan->wide_circ_ids) : CELL_MAX_NETWORK_SIZE;
  // Cells still queued were counted as read but will never be written;
  // counting them as written keeps the two sides of the history even.
  hooks.rep_hist_note_bytes_written(cells * (cell_size + kTlsPerCellOverhead), time(nullptr));
}

// Closes whatever holds the oldest data until enough bytes have been recovered. Cells and buffers
// are freed here and now; the circuits themselves go in the next close pass.
void circuits_handle_oom(size_t current_allocation)
{
  log_notice(LD_GENERAL,
             "We're low on memory (cell queues total alloc: %zu buffer total alloc: %zu, zub "
             "compress total alloc: %zu (zlib: %zu, zstd: %zu, lzma: %zu), rendezvous cache "
             "total alloc: %zu). Killing circuits withover-long queues. (This behavior is "
             "controlled by MaxMemInQueues.)",
             cell_queues_get_total_allocation(), buf_get_total_allocation(),
             zub_compress_get_total_allocation(), zub_zlib_get_total_allocation(),
             zub_zstd_get_total_allocation(), zub_lzma_get_total_allocation(),
             hooks.rend_cache_get_total_allocation());

  // With MaxMemInQueues at 1000000 the target is 900000, so an allocation of 1050000 asks for
  // 150000 bytes. Stopping below the limit leaves some room before the next shortage.
  const size_t mem_target =
      size_t(double(get_options()->MaxMemInQueues) * kFractionOfDataToRetainOnOom);
  if (current_allocation <= mem_target)
    return;
  const size_t mem_to_recover = current_allocation - mem_target;
  // One stamp for all ages, so that circuits and connections are compared at the same moment.
  const uint32_t now = monotime_coarse_get_stamp();

  smartlist_t *circlist = circuit_get_global_list();
  // Worked out once per circuit and stored, since it takes a walk over the streams and both the
  // sort and the loop below need it.
  SMARTLIST_FOREACH(circlist, circuit_t *, circ,
                    circ->age_tmp = circuit_max_queued_item_age(circ, now));
  sort_oldest_first<circuit_t>(
      circlist, [](const circuit_t *c) { return c->age_tmp; },
      [](circuit_t *c) -> int & { return c->global_circuitlist_idx; });
  smartlist_t *conns = get_connection_array();
  // Ages are worked out anew for each comparison here. The buffers do not change during the sort,
  // so the order is consistent.
  sort_oldest_first<connection_t>(
      conns, [now](const connection_t *c) { return conn_get_buffer_age(c, now); },
      [](connection_t *c) -> int & { return c->conn_array_index; });

  // Both lists now start with their oldest data; walk them together.
  size_t mem_recovered = 0;
  int n_circuits_killed = 0;
  int n_dirconns_killed = 0;
  // Kept from one circuit to the next: a connection too young for this circuit is tried again with
  // the next, younger one.
  int conn_idx = 0;
  SMARTLIST_FOREACH_BEGIN (circlist, circuit_t *, circ) {
    // Directory connections holding data at least this old go first;
    // linked ones go only through their stream's circuit.
    for (; conn_idx < smartlist_len(conns); ++conn_idx) {
      connection_t *conn = static_cast<connection_t *>(smartlist_get(conns, conn_idx));
      // With circuits aged 50 and 20 and unlinked directory connections aged 60 and 30, the order
      // is connection 60, circuit 50, connection 30, circuit 20.
      if (conn_get_buffer_age(conn, now) < circ->age_tmp)
        break;
      if (conn->type == CONN_TYPE_DIR && !conn->linked_conn) {
        // A connection marked earlier may still hold buffers, so they are emptied and counted all
        // the same.
        if (!conn->marked_for_close)
          connection_mark_for_close(conn);
        mem_recovered += single_conn_free_bytes(conn);
        ++n_dirconns_killed;
        if (mem_recovered >= mem_to_recover)
          goto done_recovering_mem;
      }
    }

    if (!circ->marked_for_close) {
      // Marking leaves the list as it is, so the loop stays valid. A spliced partner is marked
      // along with it, and its bytes are counted when the loop reaches it.
      circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
      // Path bias kept it open to probe it: its data stays, and frees
      // nothing.
      if (!circ->marked_for_close)
        continue;
    }
    // Counted before the queues are emptied, since the count is read from them.
    mem_recovered += n_cells_in_circ_queues(circ) * packed_cell_mem_cost();
    mem_recovered += circuit_alloc_in_half_streams(circ);
    marked_circuit_free_cells(circ);
    mem_recovered += marked_circuit_free_stream_bytes(circ);
    ++n_circuits_killed;
    if (mem_recovered >= mem_to_recover)
      goto done_recovering_mem;
  } SMARTLIST_FOREACH_END(circ);

done_recovering_mem:
  log_notice(LD_GENERAL,
             "Removed %zu bytes by killing %d circuits; %d circuits remain alive. Also killed %d "
             "non-linked directory connections.",
             mem_recovered, n_circuits_killed, smartlist_len(circlist) - n_circuits_killed,
             n_dirconns_killed);
}

void circuit_free_all(void)
{
  smartlist_t *lst = list_of(global_circuitlist);
  while (smartlist_len(lst) > 0) {
    // Taken from the end, so the removal inside circuit_free_() has no element to move. That
    // removal is also what ends the loop.
    circuit_t *circ = static_cast<circuit_t *>(smartlist_get(lst, smartlist_len(lst) - 1));
    if (!CIRCUIT_IS_ORIGIN(circ)) {
      or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      // Freed outright and not marked, since the circuit they hang on is freed in this same round.
      while (edge_connection_t *conn = or_circ->resolving_streams) {
        or_circ->resolving_streams = conn->next_stream;
        connection_free_(&conn->base_);
      }
    }
    // Nobody hears of it: no DESTROY and no event at shutdown.
    leave_channel(circ, CIRCUIT_N_CHAN, 0, false);
    if (!CIRCUIT_IS_ORIGIN(circ))
      leave_channel(circ, CIRCUIT_P_CHAN, 0, false);
    circuit_free_(circ);
  }
  // Only after the loop, since circuit_free_() still uses the registries. The waiting lists may
  // hold pointers to freed circuits by now and are dropped without being read.
  smartlist_free(global_circuitlist);
  smartlist_free(global_origin_circuit_list);
  smartlist_free(circuits_pending_chans);
  smartlist_free(circuits_pending_close);
  smartlist_free(circuits_pending_other_guards);
  // Only reservations may be left in the map by now.
  chan_circid_map_free_all();
}

// ---- Checks

void assert_cpath_layer_ok(const crypt_path_t *cp)
{
  zub_require(cp);
  zub_require(cp->magic == CRYPT_PATH_MAGIC);
  switch (cp->state) {
    case CPATH_STATE_OPEN:
      relay_crypto_assert_ok(&cp->crypto);
      // The Diffie-Hellman state exists only while keys are being agreed, so a hop that is open or
      // closed must not hold one. A hop awaiting keys may.
      zub_require(!cp->rend_dh_handshake_state);
      break;
    case CPATH_STATE_CLOSED:
      zub_require(!cp->rend_dh_handshake_state);
      break;
    case CPATH_STATE_AWAITING_KEYS:
      break;
    default:
      log_fn(LOG_ERR, LD_BUG, "Unexpected state %d", cp->state);
      zub_require(0);
  }
  zub_require(cp->package_window >= 0);
  zub_require(cp->deliver_window >= 0);
}

// Stops the program at the first broken rule. circuit_mark_for_close_() runs it before anything
// else, even on a circuit already marked, so the rules must also hold between marking and release.
void assert_circuit_ok(const circuit_t *c)
{
  zub_require(c);
  zub_require(c->magic == ORIGIN_CIRCUIT_MAGIC || c->magic == OR_CIRCUIT_MAGIC);
  zub_require(c->purpose >= CIRCUIT_PURPOSE_MIN_ && c->purpose <= CIRCUIT_PURPOSE_MAX_);

  const origin_circuit_t *origin_circ = nullptr;
  const or_circuit_t *or_circ = nullptr;
  if (CIRCUIT_IS_ORIGIN(c))
    origin_circ = CONST_TO_ORIGIN_CIRCUIT(c);
  else
    or_circ = CONST_TO_OR_CIRCUIT(c);

  if (c->n_chan) {
    // n_hop describes a relay still being connected to. Once the channel is there, the record must
    // be gone.
    zub_require(!c->n_hop);
    // An ID of 0 means none is assigned, so there is no map entry to compare. The lookup includes
    // marked circuits, which keep their pair until they are released.
    if (c->n_circ_id) {
      const circuit_t *c2 =
          circuit_get_by_circid_channel_even_if_marked(c->n_circ_id, c->n_chan);
      zub_require(c == c2);
    }
  }
  if (or_circ && or_circ->p_chan) {
    if (or_circ->p_circ_id) {
      const circuit_t *c2 =
          circuit_get_by_circid_channel_even_if_marked(or_circ->p_circ_id, or_circ->p_chan);
      zub_require(c == c2);
    }
  }
  if (or_circ) {
    for (const edge_connection_t *conn = or_circ->n_streams; conn; conn = conn->next_stream)
      zub_require(conn->base_.type == CONN_TYPE_EXIT);
  }

  zub_require(c->deliver_window >= 0);
  zub_require(c->package_window >= 0);
  if (c->state == CIRCUIT_STATE_OPEN || c->state == CIRCUIT_STATE_GUARD_WAIT) {
    zub_require(!c->n_chan_create_cell);
    if (or_circ)
      relay_crypto_assert_ok(&or_circ->crypto);
  }
  // A marked circuit stays on the waiting list until it is released.
  const bool pending = circuits_pending_chans && smartlist_contains(circuits_pending_chans, c);
  if (c->state == CIRCUIT_STATE_CHAN_WAIT) {
    if (!c->marked_for_close)
      zub_require(pending);
  } else {
    zub_require(!pending);
  }
  if (origin_circ && origin_circ->cpath)
    assert_cpath_ok(origin_circ->cpath);
  if (c->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED) {
    zub_require(!CIRCUIT_IS_ORIGIN(c));
    // Marking cuts the splice, so only an unmarked circuit must have a partner that points back to
    // it.
    if (!c->marked_for_close) {
      zub_require(or_circ->rend_splice);
      zub_require(or_circ->rend_splice->rend_splice == or_circ);
    }
    zub_require(or_circ->rend_splice != or_circ);
  } else {
    // Purpose and splice have to change together: a circuit spliced under any other purpose fails
    // here.
    zub_require(!or_circ || !or_circ->rend_splice);
  }
}
