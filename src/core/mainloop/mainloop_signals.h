#pragma once
// Operating-system signals, and the few internal ones controllers send,
// turned into main-loop events. Main thread only.

#define SIGNEWNYM 129
#define SIGCLEARDNSCACHE 130
#define SIGHEARTBEAT 131

// Creates the event of every signal row; once per main-loop start.
void handle_signals(void);
// Fires a row's event as if its signal had arrived; unknown numbers do
// nothing.
void activate_signal(int signal_num);
// Frees the rows' events.
void signals_free_all(void);
