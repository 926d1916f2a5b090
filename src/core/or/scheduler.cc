#include "core/or/scheduler.h"

#include "core/or/channel.h"
#include "lib/log/util_bug.h"

// The scheduler reads no consensus parameters until it is built.
void scheduler_notify_networkstatus_changed(void) {}

// Until the scheduler runs, no channel is ever on its pending heap; only a
// channel's own scheduler state follows these events.
void scheduler_channel_doesnt_want_writes(channel_t *chan)
{
  if (zub_bug_if(!chan))
    return;
  if (chan->scheduler_state == SCHED_CHAN_PENDING)
    chan->scheduler_state = SCHED_CHAN_WAITING_TO_WRITE;
  else if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS)
    chan->scheduler_state = SCHED_CHAN_IDLE;
}

void scheduler_release_channel(channel_t *chan)
{
  if (zub_bug_if(!chan))
    return;
  chan->sched_heap_idx = -1;
  chan->scheduler_state = SCHED_CHAN_IDLE;
}
