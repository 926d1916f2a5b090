#include "lib/time/compat_time.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

constexpr int64_t ONE_BILLION = 1000000000;

// The coarse source; switches to the fine clock for good if the coarse one
// fails. Any thread may make the switch.
std::atomic<clockid_t> clock_monotonic_coarse{CLOCK_MONOTONIC_COARSE};
int monotime_initialized = 0;
monotime_t initialized_at;
monotime_t initialized_at_coarse;

std::atomic<bool> mocking_enabled{false};
std::atomic<int64_t> mock_time_nsec{0};
std::atomic<int64_t> mock_time_nsec_coarse{0};

// The reading of the innermost live monotime_coarse_hold_t of this thread.
thread_local const monotime_t *held_coarse_reading = nullptr;

void nsec_to_monotime(int64_t nsec, monotime_t *out)
{
  out->ts_.tv_sec = time_t(nsec / ONE_BILLION);
  out->ts_.tv_nsec = long(nsec % ONE_BILLION);
}

}  // namespace

void monotime_init(void)
{
  if (monotime_initialized)
    return;
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) < 0) {
    log_info(LD_GENERAL, "CLOCK_MONOTONIC_COARSE isn't working (%s); falling back to CLOCK_MONOTONIC.",
             strerror(errno));
    clock_monotonic_coarse.store(CLOCK_MONOTONIC);
  }
  monotime_initialized = 1;
  monotime_get(&initialized_at);
  monotime_coarse_get(&initialized_at_coarse);
}

void monotime_get(monotime_t *out)
{
  if (__builtin_expect(mocking_enabled.load(std::memory_order_relaxed), 0)) {
    nsec_to_monotime(mock_time_nsec.load(), out);
    return;
  }
  const int r = clock_gettime(CLOCK_MONOTONIC, &out->ts_);
  zub_require(r == 0);
}

void monotime_coarse_get(monotime_t *out)
{
  if (__builtin_expect(mocking_enabled.load(std::memory_order_relaxed), 0)) {
    nsec_to_monotime(mock_time_nsec_coarse.load(), out);
    return;
  }
  if (const monotime_t *held = held_coarse_reading) {
    *out = *held;
    return;
  }
  const clockid_t id = clock_monotonic_coarse.load(std::memory_order_relaxed);
  int r = clock_gettime(id, &out->ts_);
  if (r < 0 && errno == EINVAL && id == CLOCK_MONOTONIC_COARSE) {
    log_warn(LD_BUG, "Falling back to non-coarse monotonic time %s initial system start?",
             monotime_initialized ? "after" : "without");
    clock_monotonic_coarse.store(CLOCK_MONOTONIC);
    r = clock_gettime(CLOCK_MONOTONIC, &out->ts_);
  }
  zub_require(r == 0);
}

monotime_coarse_hold_t::monotime_coarse_hold_t() : outer_(held_coarse_reading)
{
  monotime_coarse_get(&reading_);
  held_coarse_reading = &reading_;
}

monotime_coarse_hold_t::~monotime_coarse_hold_t()
{
  held_coarse_reading = outer_;
}

void monotime_zero(monotime_t *out)
{
  out->ts_.tv_sec = 0;
  out->ts_.tv_nsec = 0;
}

int monotime_is_zero(const monotime_t *val)
{
  return val->ts_.tv_sec == 0 && val->ts_.tv_nsec == 0;
}

void monotime_add_msec(monotime_t *out, const monotime_t *val, uint32_t msec)
{
  const time_t sec = val->ts_.tv_sec + time_t(msec / 1000);
  long nsec = val->ts_.tv_nsec + long(msec % 1000) * 1000000L;
  out->ts_.tv_sec = sec;
  // Exactly one second of nanoseconds carries too: tv_nsec stays below 10^9.
  if (nsec >= ONE_BILLION) {
    ++out->ts_.tv_sec;
    nsec -= ONE_BILLION;
  }
  out->ts_.tv_nsec = nsec;
}

int64_t monotime_diff_nsec(const monotime_t *start, const monotime_t *end)
{
  const int64_t diff_sec = int64_t(end->ts_.tv_sec) - int64_t(start->ts_.tv_sec);
  const int64_t diff_nsec = int64_t(end->ts_.tv_nsec) - int64_t(start->ts_.tv_nsec);
  return diff_sec * ONE_BILLION + diff_nsec;
}

int64_t monotime_diff_usec(const monotime_t *start, const monotime_t *end)
{
  return (monotime_diff_nsec(start, end) + 999) / 1000;
}

int64_t monotime_diff_msec(const monotime_t *start, const monotime_t *end)
{
  return (monotime_diff_nsec(start, end) + 999999) / 1000000;
}

int32_t monotime_coarse_diff_msec32_(const monotime_t *start, const monotime_t *end)
{
  // Wrapping 32-bit arithmetic, as the caller's range promises a fit.
  const uint32_t diff_sec = uint32_t(end->ts_.tv_sec) - uint32_t(start->ts_.tv_sec);
  const int32_t diff_nsec = int32_t(end->ts_.tv_nsec - start->ts_.tv_nsec);
  return int32_t(diff_sec * 1000u + uint32_t(diff_nsec / 1000000));
}

uint64_t monotime_absolute_nsec(void)
{
  if (zub_bug_if(monotime_initialized == 0))
    monotime_init();
  monotime_t now;
  monotime_get(&now);
  return uint64_t(monotime_diff_nsec(&initialized_at, &now));
}

uint64_t monotime_absolute_usec(void)
{
  return monotime_absolute_nsec() / 1000;
}

uint64_t monotime_absolute_msec(void)
{
  return monotime_absolute_nsec() / 1000000;
}

uint64_t monotime_coarse_absolute_nsec(void)
{
  if (zub_bug_if(monotime_initialized == 0))
    monotime_init();
  monotime_t now;
  monotime_coarse_get(&now);
  return uint64_t(monotime_diff_nsec(&initialized_at_coarse, &now));
}

uint64_t monotime_coarse_absolute_usec(void)
{
  return monotime_coarse_absolute_nsec() / 1000;
}

uint64_t monotime_coarse_absolute_msec(void)
{
  return monotime_coarse_absolute_nsec() / 1000000;
}

uint32_t monotime_coarse_to_stamp(const monotime_t *val)
{
  const uint32_t sec = uint32_t(val->ts_.tv_sec);
  const uint32_t units = uint32_t(val->ts_.tv_nsec >> 20);
  return sec * 953u + units;
}

uint32_t monotime_coarse_get_stamp(void)
{
  monotime_t now;
  monotime_coarse_get(&now);
  return monotime_coarse_to_stamp(&now);
}

uint64_t monotime_coarse_stamp_units_to_approx_msec(uint64_t units)
{
  return units * 1000 / 953;
}

uint64_t monotime_msec_to_approx_coarse_stamp_units(uint64_t msec)
{
  return msec * 953 / 1000;
}

void monotime_enable_test_mocking(void)
{
  mocking_enabled.store(true);
}

void monotime_disable_test_mocking(void)
{
  mocking_enabled.store(false);
}

void monotime_set_mock_time_nsec(int64_t nsec)
{
  mock_time_nsec.store(nsec);
}

void monotime_coarse_set_mock_time_nsec(int64_t nsec)
{
  mock_time_nsec_coarse.store(nsec);
}
