/*
 * Turns a time_t into calendar fields with gmtime_r or localtime_r, then hands the outcome to one
 * shared step. That step clamps far years on success; on failure it fills the caller's buffer with
 * a substitute and can explain why. A null time skips the conversion and is handled as a failure.
 */
#include "lib/wallclock/time_to_tm.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/err/raw_assert.h"
#include "lib/string/printf.h"

void zub_set_tm(struct tm *r, int year, int mon, int mday, int hour, int min, int sec, int wday,
                int yday)
{
  memset(r, 0, sizeof(*r));
  r->tm_year = year - 1900;
  r->tm_mon = mon;
  r->tm_mday = mday;
  r->tm_hour = hour;
  r->tm_min = min;
  r->tm_sec = sec;
  r->tm_wday = wday;
  r->tm_yday = yday;
}

namespace {

struct tm *correct_tm(bool islocal, const time_t *timep, struct tm *resultbuf, struct tm *r,
                      char **err_out)
{
  if (r) {
    // tm_year counts from 1900, so 8099 is year 9999 and -1899 is year 1: a tm_year of 8100
    // becomes the last second of 9999.
    if (r->tm_year > 8099) {
      zub_set_tm(r, 9999, 11, 31, 23, 59, 59, 6, 364);
    } else if (r->tm_year < -1899) {
      zub_set_tm(r, 1, 0, 1, 0, 0, 0, 0, 0);
    }
    return r;
  }
  // Saved first, since later calls may change errno before strerror reads it.
  const int saved_errno = errno;
  const char *outcome;
  r = resultbuf;
  if (!timep) {
    memset(r, 0, sizeof(*r));
    outcome = "can't recover";
  } else if (*timep < 0) {
    zub_set_tm(r, 1970, 0, 1, 0, 0, 0, 0, 0);
    outcome = "Rounding up to 1970";
  } else if (*timep < INT32_MAX) {
    memset(r, 0, sizeof(*r));
    outcome = "can't recover";
  } else {
    // INT32_MAX itself lands here too, as the test above is strict.
    zub_set_tm(r, 2037, 11, 31, 23, 59, 59, 6, 364);
    outcome = "Rounding down to 2037";
  }
  if (err_out) {
    zub_asprintf(err_out, "%s(%ld) failed with error %s: %s", islocal ? "localtime" : "gmtime",
                 timep ? long(*timep) : 0L, strerror(saved_errno), outcome);
  }
  return r;
}

}  // namespace

struct tm *zub_gmtime_r_msg(const time_t *timep, struct tm *result, char **err_out)
{
  zub_raw_require(result);
  // Cleared up front, so it stays null on success, even when the year was clamped.
  if (err_out)
    *err_out = nullptr;
  struct tm *r = timep ? gmtime_r(timep, result) : nullptr;
  return correct_tm(false, timep, result, r, err_out);
}

struct tm *zub_localtime_r_msg(const time_t *timep, struct tm *result, char **err_out)
{
  zub_raw_require(result);
  if (err_out)
    *err_out = nullptr;
  struct tm *r = timep ? localtime_r(timep, result) : nullptr;
  return correct_tm(true, timep, result, r, err_out);
}

