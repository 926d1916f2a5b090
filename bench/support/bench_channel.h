#pragma once
// An OPEN channel for benchmarks whose transport takes each cell as the TLS
// one would: one copy of its 514 bytes into a ring of output slots, so no
// copy can be folded into the next. Its multiplexer has the EWMA policy.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/relay.h"
#include "lib/malloc/malloc.h"

namespace zub_bench {

constexpr size_t kSinkSlots = 1024;
inline uint8_t sink[kSinkSlots][CELL_MAX_NETWORK_SIZE];
inline size_t next_sink_slot = 0;

inline void copy_to_sink(const uint8_t *cell_body)
{
  memcpy(sink[next_sink_slot++ % kSinkSlots], cell_body, CELL_MAX_NETWORK_SIZE);
}

inline int sink_write_packed(channel_t *, packed_cell_t *cell)
{
  copy_to_sink(cell->body);
  benchmark::ClobberMemory();
  return 0;
}
inline int no_queued_writes(channel_t *) { return 0; }
inline int lots_of_room(channel_t *) { return 1 << 30; }

// Never freed: a benchmark keeps it for the whole run.
inline channel_t *open_channel()
{
  auto *tls = static_cast<channel_tls_t *>(zub_malloc_zero(sizeof(channel_tls_t)));
  channel_t *chan = &tls->base_;
  channel_init(chan);
  chan->magic = TLS_CHAN_MAGIC;
  chan->state = CHANNEL_STATE_OPEN;
  chan->wide_circ_ids = 1;
  chan->write_packed_cell = sink_write_packed;
  chan->has_queued_writes = no_queued_writes;
  chan->num_cells_writeable = lots_of_room;
  chan->cmux = circuitmux_alloc();
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  return chan;
}

}  // namespace zub_bench
