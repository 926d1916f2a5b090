#pragma once
// The cell scheduler, as the network view tells it of a new consensus.

// Re-reads the scheduler's consensus parameters; may switch scheduler.
void scheduler_notify_networkstatus_changed(void);
