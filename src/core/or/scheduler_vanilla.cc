// The Vanilla scheduler: runs as soon as a channel is pending and gives
// each pending channel, in heap order, as many cells as its lower layer
// takes at that moment.
#include "core/or/scheduler.h"

#include <algorithm>
#include <cstddef>

#include "core/or/channel.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

// The most cells asked of one channel's flush at a time.
constexpr int MAX_FLUSH_CELLS = 1000;

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

void vanilla_scheduler_schedule(void)
{
  smartlist_t *pending = get_channels_pending();
  if (zub_bug_if_once(!pending))
    return;
  if (smartlist_len(pending) > 0)
    scheduler_ev_active();
}

// Moves up to `n_cells` cells; fewer only when the multiplexer runs dry.
int flush_up_to(channel_t *chan, int n_cells)
{
  int flushed = 0;
  while (flushed < n_cells) {
    const int r = channel_flush_some_cells(chan, std::min(MAX_FLUSH_CELLS, n_cells - flushed));
    if (r <= 0)
      break;
    flushed += r;
  }
  return flushed;
}

void vanilla_scheduler_run(void)
{
  smartlist_t *pending = get_channels_pending();
  if (zub_bug_if_once(!pending))
    return;
  log_debug(LD_SCHED, "We have a chance to run the scheduler");
  const int n_chans_before = smartlist_len(pending);
  smartlist_t *to_readd = nullptr;
  while (smartlist_len(pending) > 0) {
    auto *chan = static_cast<channel_t *>(smartlist_pqueue_pop(
        pending, scheduler_compare_channels, offsetof(channel_t, sched_heap_idx)));
    if (zub_bug_if_once(!chan))
      continue;
    const int n_cells = channel_num_cells_writeable(chan);
    if (n_cells < 1) {
      log_info(LD_SCHED, "Scheduler saw pending channel %lu at %p with no cells writeable",
               gid(chan), static_cast<void *>(chan));
      scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
      continue;
    }
    log_debug(LD_SCHED, "Scheduler saw pending channel %lu at %p with %d cells writeable",
              gid(chan), static_cast<void *>(chan), n_cells);
    const int flushed = flush_up_to(chan, n_cells);
    if (flushed < n_cells) {
      scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
    } else if (!channel_more_to_flush(chan)) {
      scheduler_set_channel_state(chan, channel_num_cells_writeable(chan) > 0
                                            ? SCHED_CHAN_WAITING_FOR_CELLS
                                            : SCHED_CHAN_IDLE);
    } else if (channel_num_cells_writeable(chan) <= 0) {
      scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
    } else {
      // Room and cells both left: served again in the next run, so one
      // busy channel cannot hold this one.
      log_debug(LD_SCHED, "Channel %lu at %p is still pending", gid(chan),
                static_cast<void *>(chan));
      if (!to_readd)
        to_readd = smartlist_new();
      smartlist_add(to_readd, chan);
    }
    log_debug(LD_SCHED, "Scheduler flushed %d cells onto pending channel %lu at %p", flushed,
              gid(chan), static_cast<void *>(chan));
  }
  if (to_readd) {
    SMARTLIST_FOREACH_BEGIN (to_readd, channel_t *, readd_chan) {
      scheduler_set_channel_state(readd_chan, SCHED_CHAN_PENDING);
      smartlist_pqueue_add(pending, scheduler_compare_channels,
                           offsetof(channel_t, sched_heap_idx), readd_chan);
    } SMARTLIST_FOREACH_END(readd_chan);
    smartlist_free(to_readd);
  }
  log_debug(LD_SCHED, "Scheduler handled %d of %d pending channels",
            n_chans_before - smartlist_len(pending), n_chans_before);
}

scheduler_t vanilla_scheduler = {
    SCHEDULER_VANILLA, nullptr, nullptr, vanilla_scheduler_schedule, vanilla_scheduler_run,
    nullptr,           nullptr, nullptr,
};

}  // namespace

scheduler_t *get_vanilla_scheduler(void)
{
  return &vanilla_scheduler;
}
