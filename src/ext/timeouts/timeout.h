#pragma once
// A hierarchical timing wheel: levels of 64 slots keyed by tick number.
// Scheduling and cancelling are O(1); advancing the clock touches only the
// slots it passes. Times are absolute ticks of the caller's choosing.

#include <cstdint>

typedef uint64_t timeout_t;
#define TIMEOUT_MAX UINT64_MAX

struct timeout;

// The callback record carried by each timeout; the wheel never calls it.
struct timeout_cb {
  void (*fn)(void);
  void *arg;
};

struct timeout {
  int flags;                 // always 0: one-shot, relative schedule
  timeout_t expires;         // absolute tick
  struct timeout **pending;  // head of the list holding it, or null
  struct timeout *next;      // list link
  struct timeout **pprev;
  struct timeout_cb callback;
};

struct timeouts;

// An empty wheel at tick 0, or null with *error set to an errno value.
struct timeouts *timeouts_open(int *error);
// Detaches every timeout (each becomes not pending) and frees the wheel.
void timeouts_close(struct timeouts *T);

// Makes `to` unscheduled.
struct timeout *timeout_init(struct timeout *to, int flags);
// Sets the current tick (never backwards) and moves due timeouts to the
// expired list, in order of expiry.
void timeouts_update(struct timeouts *T, timeout_t curtime);
// The wheel's current tick.
timeout_t timeouts_current(const struct timeouts *T);
// Ticks to the next expiry: 0 if anything is expired, TIMEOUT_MAX if nothing
// is pending.
timeout_t timeouts_timeout(struct timeouts *T);
// (Re)schedules `to` at absolute tick `expires`; not after the current tick
// puts it on the expired list.
void timeouts_sched(struct timeouts *T, struct timeout *to, timeout_t expires);
// Removes and returns one expired timeout (earliest first), or null.
struct timeout *timeouts_get(struct timeouts *T);
// Unlinks `to` if it is pending or expired.
void timeouts_del(struct timeouts *T, struct timeout *to);

inline bool timeout_pending(const struct timeout *to)
{
  return to->pending != nullptr;
}
