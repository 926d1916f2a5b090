#pragma once
// Rate limiting for messages that could repeat without bound: one message
// per interval goes through, and it reports how many were held back.

#include <ctime>

struct ratelim_t {
  int rate;  // interval in seconds
  time_t last_allowed;
  int n_calls_since_last_time;
};

// Usually a static of the call site: `static ratelim_t lim = RATELIM_INIT(60);`
#define RATELIM_INIT(r) {(r), 0, 0}

// Null while the message is to be suppressed. Otherwise a new string to
// append to it (the caller frees): empty, or the count of suppressed messages.
[[nodiscard]] char *rate_limit_log(ratelim_t *lim, time_t now);
