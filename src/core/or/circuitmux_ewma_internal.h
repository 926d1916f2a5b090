#pragma once
// The EWMA policy's records and clock, as its tests read them.

#include <cstdint>

#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"

#define EWMA_POL_DATA_MAGIC 0x2fd8b16au
#define EWMA_POL_CIRC_DATA_MAGIC 0x761e7747u
// Seconds per tick.
#define EWMA_TICK_LEN 10

struct circuit_t;
struct smartlist_t;

// A circuit's decayed count of sent cells, expressed at the start of tick
// `last_adjusted_tick`.
struct cell_ewma_t {
  unsigned int last_adjusted_tick;
  double cell_count;
  unsigned int is_for_p_chan : 1;
  int heap_index;  // -1 while the circuit is inactive
};

struct ewma_policy_data_t {
  circuitmux_policy_data_t base_;
  // A min-heap of the active circuits' cell_ewma_t, every one expressed at
  // the tick below.
  smartlist_t *active_circuit_pqueue;
  unsigned int active_circuit_pqueue_last_recalibrated;
  // Each heap position's count, so that the heap's walks read one small
  // array rather than a record per circuit; +inf past the last.
  double *heap_counts;
  int heap_counts_capacity;
};

struct ewma_policy_circ_data_t {
  circuitmux_policy_circ_data_t base_;
  cell_ewma_t cell_ewma;
  circuit_t *circ;  // not owned
};

// The weight a count keeps after one tick.
double cmux_ewma_get_scale_factor(void);
// The tick now (without moving the origin); the first call sets an origin.
unsigned int cell_ewma_get_current_tick(void);
// Starts the ticks at `tick_num` now, in place of a random origin.
void cmux_ewma_set_tick_origin(unsigned int tick_num);
