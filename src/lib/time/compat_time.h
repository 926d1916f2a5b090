#pragma once
// Monotonic clocks: the fine clock for timers and measured intervals, the
// coarse clock (cheaper, millisecond class) for stamps kept in many objects,
// and the 32-bit coarse stamp for token buckets and queue ages.

#include <cstdint>
#include <ctime>

struct monotime_t {
  struct timespec ts_;
};

// Once, on the main thread: picks the coarse source and records the zero of
// the absolute clocks. Later calls do nothing.
void monotime_init(void);

void monotime_get(monotime_t *out);
void monotime_coarse_get(monotime_t *out);

// While one is alive, coarse readings on its thread return the reading it
// took, so that a short burst of work (a channel's flush of queued cells)
// stamps its objects with one clock read instead of one per object. Only
// for stretches well under the coarse clock's own resolution (a few
// milliseconds); a hold made inside another keeps the outer reading.
class monotime_coarse_hold_t {
 public:
  monotime_coarse_hold_t();
  ~monotime_coarse_hold_t();
  monotime_coarse_hold_t(const monotime_coarse_hold_t &) = delete;
  monotime_coarse_hold_t &operator=(const monotime_coarse_hold_t &) = delete;

 private:
  monotime_t reading_;
  const monotime_t *outer_;
};

// The all-zero value means "never set".
void monotime_zero(monotime_t *out);
int monotime_is_zero(const monotime_t *val);
void monotime_add_msec(monotime_t *out, const monotime_t *val, uint32_t msec);

// end - start. The usec and msec forms round positive differences up.
int64_t monotime_diff_nsec(const monotime_t *start, const monotime_t *end);
int64_t monotime_diff_usec(const monotime_t *start, const monotime_t *end);
int64_t monotime_diff_msec(const monotime_t *start, const monotime_t *end);
// In 32 bits: only for differences within about 24 days either way.
int32_t monotime_coarse_diff_msec32_(const monotime_t *start, const monotime_t *end);

// Time since monotime_init, read now (fine or coarse clock).
uint64_t monotime_absolute_nsec(void);
uint64_t monotime_absolute_usec(void);
uint64_t monotime_absolute_msec(void);
uint64_t monotime_coarse_absolute_nsec(void);
uint64_t monotime_coarse_absolute_usec(void);
uint64_t monotime_coarse_absolute_msec(void);

// Coarse stamps: units of 2^20 ns (953 to a second), wrapping after ~52 days.
uint32_t monotime_coarse_get_stamp(void);
uint32_t monotime_coarse_to_stamp(const monotime_t *val);
uint64_t monotime_coarse_stamp_units_to_approx_msec(uint64_t units);
uint64_t monotime_msec_to_approx_coarse_stamp_units(uint64_t msec);

// For tests: while mocking is on, both clocks read the values set below
// (nanoseconds since an arbitrary zero) instead of the system clocks.
void monotime_enable_test_mocking(void);
void monotime_disable_test_mocking(void);
void monotime_set_mock_time_nsec(int64_t nsec);
void monotime_coarse_set_mock_time_nsec(int64_t nsec);
