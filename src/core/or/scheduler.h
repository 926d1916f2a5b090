#pragma once
// The cell scheduler: which channels have cells waiting and may write, and
// when they are flushed.

struct channel_t;

// Re-reads the scheduler's consensus parameters; may switch scheduler.
void scheduler_notify_networkstatus_changed(void);
// The channel no longer wants to write (its connection left the open
// state for a while).
void scheduler_channel_doesnt_want_writes(channel_t *chan);
// The channel is closing or being freed: the scheduler forgets it.
void scheduler_release_channel(channel_t *chan);
