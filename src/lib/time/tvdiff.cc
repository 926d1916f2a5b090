#include "lib/time/tvdiff.h"

#include <climits>
#include <limits>

#include "lib/log/log.h"

namespace {

constexpr long ONE_MILLION = 1000000L;

// Both fields in 0..1,000,000, compared as unsigned so negatives are out.
bool usec_ok(const struct timeval *tv)
{
  return (unsigned long)tv->tv_usec <= (unsigned long)ONE_MILLION;
}

// The checks shared by both differences; false when `detail` is out of reach.
bool tv_secdiff(const struct timeval *start, const struct timeval *end, const char *detail,
                long min_secdiff, long max_secdiff, long *secdiff_out)
{
  if (!usec_ok(start)) {
    log_warn(LD_GENERAL, "comparing times on %s detail with bad start tv_usec: %ld microseconds",
             detail, long(start->tv_usec));
    return false;
  }
  if (!usec_ok(end)) {
    log_warn(LD_GENERAL, "comparing times on %s detail with bad end tv_usec: %ld microseconds",
             detail, long(end->tv_usec));
    return false;
  }
  long secdiff;
  if (__builtin_sub_overflow(long(end->tv_sec), long(start->tv_sec), &secdiff))
    secdiff = LONG_MAX;
  if (secdiff < min_secdiff || secdiff > max_secdiff) {
    log_warn(LD_GENERAL, "comparing times on %s detail too far apart: %ld seconds", detail,
             secdiff);
    return false;
  }
  *secdiff_out = secdiff;
  return true;
}

}  // namespace

long tv_udiff(const struct timeval *start, const struct timeval *end)
{
  constexpr long limit = LONG_MAX / ONE_MILLION - 1;
  long secdiff;
  if (!tv_secdiff(start, end, "microsecond", -limit, limit, &secdiff))
    return LONG_MAX;
  return secdiff * ONE_MILLION + (long(end->tv_usec) - long(start->tv_usec));
}

long tv_mdiff(const struct timeval *start, const struct timeval *end)
{
  constexpr long limit = LONG_MAX / 1000 - 1;
  long secdiff;
  if (!tv_secdiff(start, end, "millisecond", -limit, limit - 1, &secdiff))
    return LONG_MAX;
  // Shifted up by a second so the division rounds down for negative
  // differences too.
  const long usecdiff = long(end->tv_usec) - long(start->tv_usec);
  return secdiff * 1000L + (usecdiff + 500 + ONE_MILLION) / 1000L - 1000L;
}

int64_t tv_to_msec(const struct timeval *tv)
{
  return int64_t(tv->tv_sec) * 1000 + (int64_t(tv->tv_usec) + 500) / 1000;
}

time_t time_diff(time_t t1, time_t t2)
{
  time_t diff;
  if (t2 < t1 || __builtin_sub_overflow(t2, t1, &diff))
    return std::numeric_limits<time_t>::max();
  return diff;
}
