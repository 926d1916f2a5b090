#include "core/or/circuitmux_ewma.h"
#include "core/or/circuitmux_ewma_internal.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

constexpr int64_t EWMA_TICK_LEN_MSEC = EWMA_TICK_LEN * 1000;
constexpr double EPSILON = 0.00001;
constexpr double LOG_ONEHALF = -0.69314718055994529;
constexpr double CMUX_PRIORITY_HALFLIFE_MSEC_DEFAULT = 30000;
// Shorter half-lives make the factor underflow to 0 (and every later count
// infinite), so they are taken as this.
constexpr double EWMA_MIN_HALFLIFE = 0.1;

int ewma_ticks_initialized = 0;
monotime_t start_of_current_tick;
unsigned int current_tick_num = 0;
double ewma_scale_factor = 0.1;
// ln(ewma_scale_factor), so a cell's weight within a tick is one exp().
double ewma_log_scale_factor = std::log(0.1);

// The last reading the tick was worked out for, and its milliseconds into
// the tick: the cells of one flush share a reading.
bool tick_reading_valid = false;
monotime_t tick_reading;
int64_t tick_reading_msec;

// A cell's weight `msec` into a tick. The clock moves in whole
// milliseconds, so the cells of one flush mostly share it and the last
// fraction and exp() serve them.
double weight_within_tick(int64_t msec)
{
  static int64_t last_msec = -1;
  static double last_log_factor = 0, last_weight = 0;
  if (msec != last_msec || ewma_log_scale_factor != last_log_factor) {
    last_msec = msec;
    last_log_factor = ewma_log_scale_factor;
    const double fractional_tick = double(msec) / EWMA_TICK_LEN_MSEC;
    last_weight = std::exp(-fractional_tick * ewma_log_scale_factor);
  }
  return last_weight;
}

void set_scale_factor(double factor)
{
  ewma_scale_factor = factor;
  ewma_log_scale_factor = std::log(factor);
}

void cell_ewma_initialize_ticks_at(unsigned int tick_num)
{
  monotime_coarse_get(&start_of_current_tick);
  current_tick_num = tick_num;
  ewma_ticks_initialized = 1;
  tick_reading_valid = false;
}

void cell_ewma_initialize_ticks(void)
{
  unsigned int tick_num;
  crypto_rand(reinterpret_cast<char *>(&tick_num), sizeof(tick_num));
  cell_ewma_initialize_ticks_at(tick_num);
}

// Milliseconds into the current tick at `now`; a reading earlier than its
// start counts as the start.
int64_t msec_into_tick_at(const monotime_t *now)
{
  const int64_t msec = monotime_diff_msec(&start_of_current_tick, now);
  return msec < 0 ? 0 : msec;
}

int64_t msec_since_start_of_tick(void)
{
  monotime_t now;
  monotime_coarse_get(&now);
  return msec_into_tick_at(&now);
}

// Ticks wrap from a random origin: the wrapped difference read as signed.
int32_t tick_diff(unsigned int to, unsigned int from)
{
  return static_cast<int32_t>(static_cast<uint32_t>(to - from));
}

// The tick now, moving the origin up to it, and how many milliseconds
// into it we are (0 to 10000).
unsigned int cell_ewma_get_current_tick_and_msec(int64_t *msec_out)
{
  if (zub_bug_if(!ewma_ticks_initialized))
    cell_ewma_initialize_ticks();
  monotime_t now;
  monotime_coarse_get(&now);
  if (tick_reading_valid && now.ts_.tv_sec == tick_reading.ts_.tv_sec &&
      now.ts_.tv_nsec == tick_reading.ts_.tv_nsec) {
    *msec_out = tick_reading_msec;
    return current_tick_num;
  }
  int64_t msec = msec_into_tick_at(&now);
  if (msec > EWMA_TICK_LEN_MSEC) {
    const int64_t ticks = msec / EWMA_TICK_LEN_MSEC;
    // In steps that fit the adder: a multiplexer may stay quiet for weeks.
    for (int64_t left = ticks * EWMA_TICK_LEN_MSEC; left > 0;) {
      const int64_t step = left < 4000000000 ? left : 4000000000;
      monotime_add_msec(&start_of_current_tick, &start_of_current_tick, uint32_t(step));
      left -= step;
    }
    current_tick_num += static_cast<unsigned int>(ticks);
    msec %= EWMA_TICK_LEN_MSEC;
  }
  tick_reading = now;
  tick_reading_msec = msec;
  tick_reading_valid = true;
  *msec_out = msec;
  return current_tick_num;
}

double get_scale_factor(unsigned int from_tick, unsigned int to_tick)
{
  return std::pow(ewma_scale_factor, tick_diff(to_tick, from_tick));
}

// A zero count stays zero whatever the factor: an infinite factor (a record
// far newer than its heap) must not turn it into NaN.
void scale_single_cell_ewma(cell_ewma_t *ewma, unsigned int cur_tick)
{
  // Within its tick (most circuits that go active again) the factor is 1.
  if (ewma->cell_count != 0 && ewma->last_adjusted_tick != cur_tick)
    ewma->cell_count *= get_scale_factor(ewma->last_adjusted_tick, cur_tick);
  ewma->last_adjusted_tick = cur_tick;
}

int compare_cell_ewma_counts(const void *p1, const void *p2)
{
  const auto *e1 = static_cast<const cell_ewma_t *>(p1);
  const auto *e2 = static_cast<const cell_ewma_t *>(p2);
  if (e1->cell_count < e2->cell_count)
    return -1;
  if (e1->cell_count > e2->cell_count)
    return 1;
  return 0;
}

ewma_policy_data_t *TO_EWMA_POL_DATA(circuitmux_policy_data_t *pol)
{
  zub_require(pol);
  zub_require(pol->magic == EWMA_POL_DATA_MAGIC);
  return reinterpret_cast<ewma_policy_data_t *>(pol);
}

ewma_policy_circ_data_t *TO_EWMA_POL_CIRC_DATA(circuitmux_policy_circ_data_t *pol)
{
  zub_require(pol);
  zub_require(pol->magic == EWMA_POL_CIRC_DATA_MAGIC);
  return reinterpret_cast<ewma_policy_circ_data_t *>(pol);
}

ewma_policy_circ_data_t *circ_data_of(cell_ewma_t *ewma)
{
  return reinterpret_cast<ewma_policy_circ_data_t *>(reinterpret_cast<char *>(ewma) -
                                                     offsetof(ewma_policy_circ_data_t, cell_ewma));
}

// Every count in the heap moves to `cur_tick`; the order is unchanged.
void scale_active_circuits(ewma_policy_data_t *pol, unsigned int cur_tick)
{
  const double factor = get_scale_factor(pol->active_circuit_pqueue_last_recalibrated, cur_tick);
  SMARTLIST_FOREACH_BEGIN (pol->active_circuit_pqueue, cell_ewma_t *, e) {
    zub_require(e->last_adjusted_tick == pol->active_circuit_pqueue_last_recalibrated);
    if (e->cell_count != 0)
      e->cell_count *= factor;
    e->last_adjusted_tick = cur_tick;
    pol->heap_counts[e_sl_idx] = e->cell_count;
  } SMARTLIST_FOREACH_END(e);
  pol->active_circuit_pqueue_last_recalibrated = cur_tick;
}

// The heap is a min-heap of records (parent of i at (i - 1) / 2) with each
// position's count beside it and +inf in the slot past the last; its walks
// make the moves the generic heap's compare calls made, ties included.
void heap_put(ewma_policy_data_t *pol, int idx, cell_ewma_t *e, double count)
{
  pol->active_circuit_pqueue->list[idx] = e;
  pol->heap_counts[idx] = count;
  e->heap_index = idx;
}

void heap_sift_up(ewma_policy_data_t *pol, int idx)
{
  void **heap = pol->active_circuit_pqueue->list;
  auto *moving = static_cast<cell_ewma_t *>(heap[idx]);
  const double count = pol->heap_counts[idx];
  while (idx > 0) {
    const int parent = (idx - 1) / 2;
    if (!(count < pol->heap_counts[parent]))
      break;
    heap_put(pol, idx, static_cast<cell_ewma_t *>(heap[parent]), pol->heap_counts[parent]);
    idx = parent;
  }
  heap_put(pol, idx, moving, count);
}

// A record taken out leaves the last one in its place, which moves down
// past a child only when that child weighs less, or when the left one
// weighs the same.
void heap_sift_down(ewma_policy_data_t *pol, int idx)
{
  void **heap = pol->active_circuit_pqueue->list;
  const double *counts = pol->heap_counts;
  const int n = pol->active_circuit_pqueue->num_used;
  auto *moving = static_cast<cell_ewma_t *>(heap[idx]);
  const double count = counts[idx];
  for (int left = 2 * idx + 1; left < n; left = 2 * idx + 1) {
    int best = count < counts[left] ? -1 : left;
    const double best_count = best < 0 ? count : counts[left];
    if (left + 1 < n && counts[left + 1] < best_count)
      best = left + 1;
    if (best < 0)
      break;
    heap_put(pol, idx, static_cast<cell_ewma_t *>(heap[best]), counts[best]);
    idx = best;
  }
  heap_put(pol, idx, moving, count);
}

// The front record, whose count grew as it sent, sinks below children that
// weigh the same as it, as a pop and re-add would take it, so that circuits
// of equal counts take turns.
void sink_first_cell_ewma(ewma_policy_data_t *pol)
{
  void **const heap = pol->active_circuit_pqueue->list;
  double *const counts = pol->heap_counts;
  const int n = pol->active_circuit_pqueue->num_used;
  auto *const moving = static_cast<cell_ewma_t *>(heap[0]);
  const double count = counts[0];
  int idx = 0;
  for (int child = 1; child < n; child = 2 * idx + 1) {
    // Without a branch: which child weighs less is a coin toss when the
    // circuits take turns. The slot past the last holds +inf.
    const double left = counts[child], right = counts[child + 1];
    const bool take_right = right < left;
    const double least = take_right ? right : left;
    child += take_right;
    if (count < least)
      break;
    auto *up = static_cast<cell_ewma_t *>(heap[child]);
    heap[idx] = up;
    counts[idx] = least;
    up->heap_index = idx;
    idx = child;
  }
  heap[idx] = moving;
  counts[idx] = count;
  moving->heap_index = idx;
}

void add_cell_ewma(ewma_policy_data_t *pol, cell_ewma_t *ewma)
{
  zub_require(ewma->heap_index == -1);
  scale_single_cell_ewma(ewma, pol->active_circuit_pqueue_last_recalibrated);
  smartlist_t *heap = pol->active_circuit_pqueue;
  if (heap->num_used + 2 > pol->heap_counts_capacity) {
    pol->heap_counts_capacity = pol->heap_counts_capacity ? 2 * pol->heap_counts_capacity : 16;
    pol->heap_counts = static_cast<double *>(
        zub_reallocarray(pol->heap_counts, size_t(pol->heap_counts_capacity), sizeof(double)));
  }
  smartlist_add(heap, ewma);
  pol->heap_counts[heap->num_used - 1] = ewma->cell_count;
  pol->heap_counts[heap->num_used] = HUGE_VAL;
  heap_sift_up(pol, heap->num_used - 1);
}

void remove_cell_ewma(ewma_policy_data_t *pol, cell_ewma_t *ewma)
{
  smartlist_t *heap = pol->active_circuit_pqueue;
  const int idx = ewma->heap_index;
  zub_require(idx != -1);
  zub_require(idx < heap->num_used && heap->list[idx] == ewma);
  const int last = --heap->num_used;
  ewma->heap_index = -1;
  auto *moved = static_cast<cell_ewma_t *>(heap->list[last]);
  const double moved_count = pol->heap_counts[last];
  heap->list[last] = nullptr;
  pol->heap_counts[last] = HUGE_VAL;
  if (idx == last)
    return;
  heap_put(pol, idx, moved, moved_count);
  if (idx > 0 && pol->heap_counts[idx] < pol->heap_counts[(idx - 1) / 2])
    heap_sift_up(pol, idx);
  else
    heap_sift_down(pol, idx);
}

cell_ewma_t *first_cell_ewma(ewma_policy_data_t *pol)
{
  if (smartlist_len(pol->active_circuit_pqueue) == 0)
    return nullptr;
  return static_cast<cell_ewma_t *>(smartlist_get(pol->active_circuit_pqueue, 0));
}

// ---- The policy's operations

circuitmux_policy_data_t *ewma_alloc_cmux_data(circuitmux_t *cmux)
{
  zub_require(cmux);
  auto *pol = static_cast<ewma_policy_data_t *>(zub_malloc_zero(sizeof(ewma_policy_data_t)));
  pol->base_.magic = EWMA_POL_DATA_MAGIC;
  pol->active_circuit_pqueue = smartlist_new();
  pol->active_circuit_pqueue_last_recalibrated = cell_ewma_get_current_tick();
  return &pol->base_;
}

void ewma_free_cmux_data(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data)
{
  zub_require(cmux);
  if (!pol_data)
    return;
  ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
  smartlist_free(pol->active_circuit_pqueue);
  zub_free(pol->heap_counts);
  zub_free(pol);
}

circuitmux_policy_circ_data_t *ewma_alloc_circ_data(circuitmux_t *cmux,
                                                    circuitmux_policy_data_t *pol_data,
                                                    circuit_t *circ, cell_direction_t direction,
                                                    unsigned int)
{
  zub_require(cmux);
  zub_require(pol_data);
  zub_require(circ);
  zub_require(direction == CELL_DIRECTION_OUT || direction == CELL_DIRECTION_IN);
  (void)TO_EWMA_POL_DATA(pol_data);
  auto *cdata =
      static_cast<ewma_policy_circ_data_t *>(zub_malloc_zero(sizeof(ewma_policy_circ_data_t)));
  cdata->base_.magic = EWMA_POL_CIRC_DATA_MAGIC;
  cdata->circ = circ;
  cdata->cell_ewma.last_adjusted_tick = cell_ewma_get_current_tick();
  cdata->cell_ewma.cell_count = 0.0;
  cdata->cell_ewma.heap_index = -1;
  cdata->cell_ewma.is_for_p_chan = direction == CELL_DIRECTION_IN;
  return &cdata->base_;
}

void ewma_free_circ_data(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                         circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data)
{
  zub_require(cmux);
  zub_require(pol_data);
  zub_require(circ);
  if (!pol_circ_data)
    return;
  ewma_policy_circ_data_t *cdata = TO_EWMA_POL_CIRC_DATA(pol_circ_data);
  zub_free(cdata);
}

void ewma_notify_circ_active(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                             circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data)
{
  zub_require(cmux);
  zub_require(circ);
  add_cell_ewma(TO_EWMA_POL_DATA(pol_data), &TO_EWMA_POL_CIRC_DATA(pol_circ_data)->cell_ewma);
}

void ewma_notify_circ_inactive(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                               circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data)
{
  zub_require(cmux);
  zub_require(circ);
  remove_cell_ewma(TO_EWMA_POL_DATA(pol_data), &TO_EWMA_POL_CIRC_DATA(pol_circ_data)->cell_ewma);
}

// Counts are kept as of the heap's tick, so a cell sent late in a tick
// weighs more than one sent at its start.
void ewma_notify_xmit_cells(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                            circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data,
                            unsigned int n_cells)
{
  zub_require(cmux);
  zub_require(circ);
  zub_require(n_cells > 0);
  ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
  cell_ewma_t *cell_ewma = &TO_EWMA_POL_CIRC_DATA(pol_circ_data)->cell_ewma;

  int64_t msec_into_tick;
  const unsigned int tick = cell_ewma_get_current_tick_and_msec(&msec_into_tick);
  if (tick != pol->active_circuit_pqueue_last_recalibrated)
    scale_active_circuits(pol, tick);
  // Only the circuit at the front is ever let send.
  zub_require(first_cell_ewma(pol) == cell_ewma);
  cell_ewma->cell_count += n_cells * weight_within_tick(msec_into_tick);
  pol->heap_counts[0] = cell_ewma->cell_count;
  sink_first_cell_ewma(pol);
}

circuit_t *ewma_pick_active_circuit(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data)
{
  zub_require(cmux);
  cell_ewma_t *first = first_cell_ewma(TO_EWMA_POL_DATA(pol_data));
  return first ? circ_data_of(first)->circ : nullptr;
}

int ewma_cmp_cmux(circuitmux_t *cmux_1, circuitmux_policy_data_t *pol_data_1,
                  circuitmux_t *cmux_2, circuitmux_policy_data_t *pol_data_2)
{
  zub_require(cmux_1);
  zub_require(cmux_2);
  ewma_policy_data_t *p1 = TO_EWMA_POL_DATA(pol_data_1);
  ewma_policy_data_t *p2 = TO_EWMA_POL_DATA(pol_data_2);
  if (p1 == p2)
    return 0;
  const cell_ewma_t *ce1 = first_cell_ewma(p1);
  const cell_ewma_t *ce2 = first_cell_ewma(p2);
  if (ce1 && ce2)
    return compare_cell_ewma_counts(ce1, ce2);
  if (ce1)
    return -1;
  if (ce2)
    return 1;
  return 0;
}

}  // namespace

const circuitmux_policy_t ewma_policy = {
    ewma_alloc_cmux_data,    ewma_free_cmux_data,       ewma_alloc_circ_data,
    ewma_free_circ_data,     ewma_notify_circ_active,   ewma_notify_circ_inactive,
    nullptr,                 ewma_notify_xmit_cells,    ewma_pick_active_circuit,
    ewma_cmp_cmux,
};

double cmux_ewma_get_scale_factor(void)
{
  return ewma_scale_factor;
}

unsigned int cell_ewma_get_current_tick(void)
{
  if (!ewma_ticks_initialized)
    cell_ewma_initialize_ticks();
  return current_tick_num + static_cast<unsigned int>(msec_since_start_of_tick() / EWMA_TICK_LEN_MSEC);
}

void cmux_ewma_set_tick_origin(unsigned int tick_num)
{
  cell_ewma_initialize_ticks_at(tick_num);
}

void cmux_ewma_set_options(const or_options_t *options, const networkstatus_t *consensus)
{
  if (!ewma_ticks_initialized)
    cell_ewma_initialize_ticks();

  double halflife;
  const char *source;
  if (options && options->CircuitPriorityHalflife >= -EPSILON) {
    halflife = options->CircuitPriorityHalflife;
    source = "CircuitPriorityHalflife in configuration";
  } else {
    const int32_t msec = networkstatus_get_param(consensus, "CircuitPriorityHalflifeMsec",
                                                 int32_t(CMUX_PRIORITY_HALFLIFE_MSEC_DEFAULT), 1,
                                                 INT32_MAX);
    halflife = msec / 1000.0;
    source = "CircuitPriorityHalflifeMsec in consensus";
  }
  double adjusted = 0;
  if (halflife < EPSILON)
    adjusted = CMUX_PRIORITY_HALFLIFE_MSEC_DEFAULT / 1000.0;
  else if (halflife < EWMA_MIN_HALFLIFE)
    adjusted = EWMA_MIN_HALFLIFE;
  if (adjusted != 0) {
    log_warn(LD_CONFIG,
             "CircuitPriorityHalflife is too small (%f). Adjusting to the smallest value "
             "allowed: %f.",
             halflife, adjusted);
    halflife = adjusted;
  }
  set_scale_factor(std::exp(LOG_ONEHALF / (halflife / EWMA_TICK_LEN)));
  log_info(LD_OR,
           "Enabled cell_ewma algorithm because of value in %s; scale factor is %f per %d "
           "seconds",
           source, ewma_scale_factor, EWMA_TICK_LEN);
}

void circuitmux_ewma_free_all(void)
{
  ewma_ticks_initialized = 0;
  tick_reading_valid = false;
}
