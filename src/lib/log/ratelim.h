#pragma once
// Rate limiting for messages that could repeat without bound: one message
// per interval goes through, and it reports how many were held back.

#include <ctime>

struct ratelim_t {
  int rate;  // interval in seconds
  time_t last_allowed;
  int n_calls_since_last_time;
  // The limiter generation of its last use, 0 before any: a limiter used in
  // an older generation starts afresh (tests start one per case).
  unsigned generation;
};

// Usually a static of the call site: `static ratelim_t lim = RATELIM_INIT(60);`
#define RATELIM_INIT(r) {(r), 0, 0, 0}

// Null while the message is to be suppressed. Otherwise a new string to
// append to it (the caller frees): empty, or the count of suppressed messages.
[[nodiscard]] char *rate_limit_log(ratelim_t *lim, time_t now);

// Every limiter used so far lets its next message through, as a fresh one
// would. Only tests call this, so that a case does not inherit an earlier
// case's suppression.
void ratelim_reset_all_for_test(void);
