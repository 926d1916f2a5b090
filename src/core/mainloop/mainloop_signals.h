#pragma once
// Operating-system signals, and the few internal ones controllers send,
// turned into main-loop events. Main thread only.

#include <ctime>

#include "lib/log/hook.h"

#define SIGNEWNYM 129
#define SIGCLEARDNSCACHE 130
#define SIGHEARTBEAT 131

// Creates the event of every signal row; once per main-loop start.
void handle_signals(void);
// Fires a row's event as if its signal had arrived; unknown numbers do
// nothing.
void activate_signal(int signal_num);
// Starts a new identity now: later streams never share circuits with
// earlier ones.
void signewnym_impl(time_t now);
// Counts the new identities performed so far.
unsigned get_signewnym_epoch(void);
// Frees the rows' events.
void signals_free_all(void);

// What the statistics dump reports of the layers above the main loop.
struct signals_hooks_t {
  // The channel section of the dump, at a log severity.
  zub_hook<void(int)> channel_dumpstats;
};
signals_hooks_t *signals_hooks(void);
void signals_hooks_reset(void);
