/*
 * Holds circuit-creation requests, in one first-in first-out list per handshake type, until a
 * worker can take them. onion_pending_add() admits a request if the estimated wait is short enough
 * and then drops expired ones from the front of the same list; onion_next_task() hands out the
 * oldest request of the type whose turn it is. An entry and its circuit point at each other, and
 * the code that unlinks one side clears the other. The lists, counters and turn counter are
 * unlocked globals.
 */
#include "core/crypto/onion_queue.h"

#include <algorithm>
#include <list>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

// The type number is used directly as an array index, so this must be the highest type that can be
// queued.
#define MAX_QUEUE_IDX ONION_HANDSHAKE_TYPE_NTOR
// Requests older than this are dropped when the next one of their type
// arrives.
#define ONIONQUEUE_WAIT_CUTOFF 5
// Below this many waiting requests there is always room.
#define MIN_WAITING_FOR_ROOM_CHECK 50

// While an entry is queued, circ->onionqueue_entry points back to it.
struct onion_queue_t {
  or_circuit_t *circ;
  uint16_t handshake_type;
  // Owned by the entry until onion_next_task() passes it on and sets this to null. Non-null also
  // means that the entry is still counted in ol_entries.
  create_cell_t *onionskin;
  time_t when_added;
};

namespace {
std::list<onion_queue_t *> ol_list[MAX_QUEUE_IDX + 1];
int ol_entries[MAX_QUEUE_IDX + 1];
// How many ntor requests were chosen since the last turn given to TAP while both waited.
int recently_chosen_ntors;

// Ten by default and at least 1, so the division by it below is well defined.
int num_ntors_per_tap()
{
  return networkstatus_get_param(nullptr, "NumNTorsPerTAP", 10, 1, 100000);
}

// Estimates how long the queue of this type would take, including the other type's share of the
// turns. The new request is not yet counted: with 49 waiting it is admitted outright, with 50 the
// estimate decides.
bool have_room_for_onionskin(uint16_t type)
{
  if (type > MAX_QUEUE_IDX || ol_entries[type] < MIN_WAITING_FOR_ROOM_CHECK)
    return true;
  const or_options_t *options = get_options();
  const uint64_t p = uint64_t(std::max(1, get_num_cpus(options)));
  const uint64_t r = uint64_t(num_ntors_per_tap());
  const uint64_t n_tap = uint64_t(ol_entries[ONION_HANDSHAKE_TYPE_TAP]);
  const uint64_t n_ntor = uint64_t(ol_entries[ONION_HANDSHAKE_TYPE_NTOR]);
  const uint64_t tap_usec =
      estimated_usec_for_onionskins(uint32_t(n_tap), ONION_HANDSHAKE_TYPE_TAP) / p;
  const uint64_t ntor_usec =
      estimated_usec_for_onionskins(uint32_t(n_ntor), ONION_HANDSHAKE_TYPE_NTOR) / p;
  const uint64_t max_delay = uint64_t(options->MaxOnionQueueDelay);
  if (type == ONION_HANDSHAKE_TYPE_NTOR) {
    // About one TAP request is served for every r ntor requests. With 200 ntor waiting and r = 10,
    // up to 20 TAP requests are added to the wait, or fewer if fewer are queued.
    const uint64_t tap_during_ntor =
        estimated_usec_for_onionskins(uint32_t(std::min(n_tap, n_ntor / r)),
                                      ONION_HANDSHAKE_TYPE_TAP) / p;
    // Estimates are in microseconds and the option in milliseconds.
    return (ntor_usec + tap_during_ntor) / 1000 <= max_delay;
  }
  if (type == ONION_HANDSHAKE_TYPE_TAP) {
    // The converse: 60 waiting TAP requests with r = 10 can be held up by as many as 600 ntor
    // ones.
    const uint64_t ntor_during_tap =
        estimated_usec_for_onionskins(uint32_t(std::min(n_ntor, n_tap * r)),
                                      ONION_HANDSHAKE_TYPE_NTOR) / p;
    if ((tap_usec + ntor_during_tap) / 1000 > max_delay)
      return false;
    // TAP's own work may fill only two thirds of the allowed delay. With a limit of 1500 ms, 1200
    // ms of TAP work is refused because it exceeds 1000.
    if (tap_usec / 1000 > max_delay * 2 / 3)
      return false;
  }
  return true;
}

const char *queue_name(uint16_t type) { return type == ONION_HANDSHAKE_TYPE_NTOR ? "ntor" : "tap"; }

// Unlinks and frees one entry, clearing its circuit's back reference.
void onion_queue_entry_remove(onion_queue_t *victim)
{
  if (victim->handshake_type > MAX_QUEUE_IDX) {
    log_warn(LD_BUG, "Handshake %d out of range! Dropping.", int(victim->handshake_type));
    return;
  }
  ol_list[victim->handshake_type].remove(victim);
  if (victim->circ)
    victim->circ->onionqueue_entry = nullptr;
  // onion_next_task() has already lowered the count for an entry whose onionskin it took, so that
  // entry must not be counted down twice.
  if (victim->onionskin)
    --ol_entries[victim->handshake_type];
  zub_free(victim->onionskin);
  zub_free(victim);
}
} // namespace

// On success the queue owns the onionskin; on -1 it remains the caller's, since only the entry is
// freed.
int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin)
{
  const uint16_t type = onionskin->handshake_type;
  if (type > MAX_QUEUE_IDX) {
    log_warn(LD_BUG, "Handshake %d out of range! Dropping.", int(type));
    return -1;
  }
  const time_t now = approx_time();
  auto *tmp = zub_new_zero<onion_queue_t>();
  tmp->circ = circ;
  tmp->handshake_type = type;
  tmp->onionskin = onionskin;
  tmp->when_added = now;

  if (!have_room_for_onionskin(type)) {
    static ratelim_t last_warned = RATELIM_INIT(60);
    if (type == ONION_HANDSHAKE_TYPE_NTOR) {
      char *m = rate_limit_log(&last_warned, now);
      if (m) {
        log_warn(LD_GENERAL,
                 "Your computer is too slow to handle this many circuit creation requests! "
                 "Please consider using the MaxAdvertisedBandwidth config option or choosing "
                 "a more restricted exit policy.%s",
                 m);
        zub_free(m);
      }
    }
    zub_free(tmp);
    return -1;
  }

  ++ol_entries[type];
  log_info(LD_OR, "New create (%s). Queues now ntor=%d and tap=%d.", queue_name(type),
           ol_entries[ONION_HANDSHAKE_TYPE_NTOR], ol_entries[ONION_HANDSHAKE_TYPE_TAP]);
  circ->onionqueue_entry = tmp;
  ol_list[type].push_back(tmp);

  // Entries are in arrival order, so the scan can stop at the first young one. The request just
  // added has age 0 and ends the loop at the latest.
  while (!ol_list[type].empty()) {
    onion_queue_t *head = ol_list[type].front();
    if (now - head->when_added < ONIONQUEUE_WAIT_CUTOFF)
      break;
    or_circuit_t *old = head->circ;
    // Both links are cut before the entry is freed, so closing the circuit afterwards cannot reach
    // freed memory through it.
    old->onionqueue_entry = nullptr;
    head->circ = nullptr;
    onion_queue_entry_remove(head);
    log_info(LD_CIRC, "Circuit create request is too old; canceling due to overload.");
    if (!old->base_.marked_for_close)
      cpuworker_hooks()->circuit_mark_for_close_(&old->base_, END_CIRC_REASON_RESOURCELIMIT,
                                                 __LINE__, __FILE__);
  }
  return 0;
}

// On success the caller takes over the onionskin. When nothing waits, the result is null and
// onionskin_out is not written.
or_circuit_t *onion_next_task(create_cell_t **onionskin_out)
{
  const int r = num_ntors_per_tap();
  std::list<onion_queue_t *> *chosen;
  if (ol_entries[ONION_HANDSHAKE_TYPE_NTOR] == 0) {
    chosen = &ol_list[ONION_HANDSHAKE_TYPE_TAP];
  } else if (ol_entries[ONION_HANDSHAKE_TYPE_TAP] == 0) {
    // Counting goes on while no TAP request waits, but stops at r + 1. A TAP request arriving
    // after a long run of ntor is then served on the next call, and the counter cannot overflow.
    if (recently_chosen_ntors <= r)
      ++recently_chosen_ntors;
    chosen = &ol_list[ONION_HANDSHAKE_TYPE_NTOR];
  } else if (++recently_chosen_ntors <= r) {
    chosen = &ol_list[ONION_HANDSHAKE_TYPE_NTOR];
  } else {
    // With r = 10 and both types waiting, a counter at 0 gives ten ntor turns; the eleventh call
    // reaches 11, picks TAP and starts again.
    recently_chosen_ntors = 0;
    chosen = &ol_list[ONION_HANDSHAKE_TYPE_TAP];
  }
  if (chosen->empty())
    return nullptr;
  onion_queue_t *head = chosen->front();
  zub_require(head->circ);
  zub_require(head->handshake_type <= MAX_QUEUE_IDX);
  if (head->onionskin)
    --ol_entries[head->handshake_type];
  log_info(LD_OR, "Processing create (%s). Queues now ntor=%d and tap=%d.",
           queue_name(head->handshake_type), ol_entries[ONION_HANDSHAKE_TYPE_NTOR],
           ol_entries[ONION_HANDSHAKE_TYPE_TAP]);
  or_circuit_t *circ = head->circ;
  *onionskin_out = head->onionskin;
  // Clearing this keeps the removal below from freeing the onionskin just handed to the caller.
  head->onionskin = nullptr;
  circ->onionqueue_entry = nullptr;
  head->circ = nullptr;
  onion_queue_entry_remove(head);
  return circ;
}

void onion_pending_remove(or_circuit_t *circ)
{
  onion_queue_t *victim = circ->onionqueue_entry;
  if (victim)
    onion_queue_entry_remove(victim);
  // Called even when no entry was found, because a request already handed out by onion_next_task()
  // has no back reference any more.
  cpuworker_cancel_circ_handshake(circ);
}

void clear_pending_onions(void)
{
  for (auto &lst : ol_list) {
    while (!lst.empty())
      onion_queue_entry_remove(lst.front());
  }
  // This has to follow the removals, which count down themselves and would otherwise take the
  // counters below zero.
  std::fill(std::begin(ol_entries), std::end(ol_entries), 0);
}

int onion_num_pending(uint16_t handshake_type)
{
  return handshake_type <= MAX_QUEUE_IDX ? ol_entries[handshake_type] : 0;
}
