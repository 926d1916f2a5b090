#pragma once
// New-identity rate limiting, open to tests: the clock, the client-port
// question and the deferred run are replaceable.

#include <ctime>

extern time_t (*newnym_now)(void);
extern int (*newnym_have_client_port)(void);
// Arranges for signewnym_deferred_run after `delay` seconds.
extern void (*newnym_schedule_deferred)(int delay);

// A new-identity request at `now`: at once, or deferred to ten seconds
// after the last one.
void signewnym_request(time_t now);
// What the deferred run does when it comes due.
void signewnym_deferred_run(void);
int signewnym_pending(void);
// Back to the start-up state; frees the deferred event.
void signewnym_free_all(void);
