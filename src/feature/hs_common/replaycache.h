#pragma once
// A replay cache: the SHA-256 digests of byte strings seen recently, to
// tell whether a string was already seen within a time horizon. Only the
// digests are kept. Main thread only.

#include <cstddef>
#include <ctime>

#include "lib/malloc/malloc.h"

struct digest256map_t;

struct replaycache_t {
  time_t scrub_interval;  // least time between two scrubs
  time_t scrubbed;        // last scrub; 0 = never
  time_t horizon;         // how long an entry counts; 0 = forever
  digest256map_t *digests_seen;  // digest -> owned time_t: last seen
};

// A new cache, or null for a negative horizon; a negative interval counts
// as 0. The caller frees it with replaycache_free.
[[nodiscard]] replaycache_t *replaycache_new(time_t horizon, time_t interval);
void replaycache_free_(replaycache_t *r);
#define replaycache_free(r) FREE_AND_NULL(replaycache_free_, (r))

// 1 when `data` was seen within the horizon (a replay), else 0; either way
// it is now recorded as seen at the current time. Empty data is never
// recorded. With `elapsed_out`, a replay also gives the seconds since it
// was last seen.
int replaycache_add_and_test(replaycache_t *r, const void *data, size_t len);
int replaycache_add_test_and_elapsed(replaycache_t *r, const void *data, size_t len,
                                     time_t *elapsed_out);
// Drops the entries past the horizon, at most once per scrub interval.
void replaycache_scrub_if_needed(replaycache_t *r);
