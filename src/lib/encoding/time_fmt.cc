#include "lib/encoding/time_fmt.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/encoding/time_fmt_internal.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/scanf.h"
#include "lib/wallclock/time_to_tm.h"

namespace {

constexpr int days_per_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char *MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *WEEKDAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr bool is_leap_year(int64_t year)
{
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int month_length(int month, int64_t year)
{
  return days_per_month[month] + (month == 1 && is_leap_year(year) ? 1 : 0);
}

void format_with(char *buf, const struct tm *tm, const char *pattern)
{
  strftime(buf, ISO_TIME_LEN + 1, pattern, tm);
}

int iso_unparseable(const char *cp)
{
  char *esc = esc_for_log(cp);
  log_warn(LD_GENERAL, "ISO time %s was unparseable", esc);
  zub_free(esc);
  return -1;
}

int rfc1123_invalid(const char *buf, const char *why)
{
  char *esc = esc_for_log(buf);
  log_warn(LD_GENERAL, "Got invalid RFC1123 time %s%s", esc, why);
  zub_free(esc);
  return -1;
}

// The month of a three-letter name in any letter case, or -1.
int month_by_name(const char *name)
{
  for (int i = 0; i < 12; ++i) {
    if (!strncasecmp(name, MONTH_NAMES[i], 3))
      return i;
  }
  return -1;
}

// A two-digit year read the way RFC 7231 asks: the year with those last two
// digits that is at most 50 years ahead of now.
int full_year_from_two_digits(unsigned yy, time_t now)
{
  struct tm tm;
  zub_gmtime_r(&now, &tm);
  const int this_year = tm.tm_year + 1900;
  int year = this_year - this_year % 100 + int(yy);
  if (year > this_year + 50)
    year -= 100;
  else if (year <= this_year - 50)
    year += 100;
  return year;
}

}  // namespace

struct tm *zub_gmtime_r(const time_t *timep, struct tm *result)
{
  char *err = nullptr;
  struct tm *r = zub_gmtime_r_msg(timep, result, &err);
  if (err) {
    log_warn(LD_BUG, "%s", err);
    zub_free(err);
  }
  return r;
}

struct tm *zub_localtime_r(const time_t *timep, struct tm *result)
{
  char *err = nullptr;
  struct tm *r = zub_localtime_r_msg(timep, result, &err);
  if (err) {
    log_warn(LD_BUG, "%s", err);
    zub_free(err);
  }
  return r;
}

int zub_timegm(const struct tm *tm, time_t *timep)
{
  *timep = 0;
  // Checked before adding 1900 so that the sum cannot overflow.
  const bool year_ok = tm->tm_year < INT_MAX - 1900 && tm->tm_year + 1900 >= 1970;
  const int64_t year = int64_t(tm->tm_year) + 1900;
  if (!year_ok || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 ||
      tm->tm_mday > month_length(tm->tm_mon, year) || tm->tm_hour < 0 || tm->tm_hour > 23 ||
      tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 60) {
    log_warn(LD_BUG, "Out-of-range argument to zub_timegm");
    return -1;
  }
  const int64_t y1 = year - 1;
  int64_t days = 365 * (year - 1970) + (y1 / 4 - y1 / 100 + y1 / 400 - 477);
  for (int i = 0; i < tm->tm_mon; ++i)
    days += days_per_month[i];
  if (tm->tm_mon > 1 && is_leap_year(year))
    ++days;
  days += tm->tm_mday - 1;
  *timep = time_t(((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec);
  return 0;
}

void format_iso_time(char *buf, time_t t)
{
  struct tm tm;
  format_with(buf, zub_gmtime_r(&t, &tm), "%Y-%m-%d %H:%M:%S");
}

void format_local_iso_time(char *buf, time_t t)
{
  struct tm tm;
  format_with(buf, zub_localtime_r(&t, &tm), "%Y-%m-%d %H:%M:%S");
}

void format_iso_time_nospace(char *buf, time_t t)
{
  format_iso_time(buf, t);
  buf[10] = 'T';
}

void format_local_iso_time_nospace(char *buf, time_t t)
{
  format_local_iso_time(buf, t);
  buf[10] = 'T';
}

void format_iso_time_nospace_usec(char *buf, const struct timeval *tv)
{
  zub_require(tv);
  format_iso_time_nospace(buf, tv->tv_sec);
  zub_snprintf(buf + ISO_TIME_LEN, 8, ".%06d", int(tv->tv_usec));
}

void format_rfc1123_time(char *buf, time_t t)
{
  struct tm tm;
  zub_gmtime_r(&t, &tm);
  strftime(buf, RFC1123_TIME_LEN + 1, "___, %d ___ %Y %H:%M:%S GMT", &tm);
  zub_require(tm.tm_wday >= 0 && tm.tm_wday <= 6);
  memcpy(buf, WEEKDAY_NAMES[tm.tm_wday], 3);
  zub_require(tm.tm_mon >= 0 && tm.tm_mon <= 11);
  memcpy(buf + 8, MONTH_NAMES[tm.tm_mon], 3);
}

int scan_iso_time_fields(const char *cp, iso_time_fields_t *f)
{
  // Every time in a directory document has exactly these widths, so that
  // shape is read directly. The checks go in text order and stop at the
  // first mismatch, never past the NUL; any other text goes to the scanner.
  const auto digit = [cp](int i) { return unsigned(uint8_t(cp[i])) - '0' <= 9; };
  const auto num = [cp](int i, int n) {
    unsigned v = 0;
    for (int k = 0; k < n; ++k)
      v = v * 10 + unsigned(cp[i + k] - '0');
    return v;
  };
  // Written out so that each byte is one compare; && stops at the NUL.
  const bool shaped = digit(0) && digit(1) && digit(2) && digit(3) && cp[4] == '-' && digit(5) &&
                      digit(6) && cp[7] == '-' && digit(8) && digit(9) && cp[10] && digit(11) &&
                      digit(12) && cp[13] == ':' && digit(14) && digit(15) && cp[16] == ':' &&
                      digit(17) && digit(18);
  if (!shaped)
    return zub_sscanf(cp, "%u-%2u-%2u%c%2u:%2u:%2u%c", &f->year, &f->month, &f->day,
                      &f->separator, &f->hour, &f->minute, &f->second, &f->extra);
  f->year = num(0, 4);
  f->month = num(5, 2);
  f->day = num(8, 2);
  f->separator = cp[10];
  f->hour = num(11, 2);
  f->minute = num(14, 2);
  f->second = num(17, 2);
  if (!cp[19])
    return 7;
  f->extra = cp[19];
  return 8;
}

int parse_iso_time_(const char *cp, time_t *t, int strict, int nospace)
{
  iso_time_fields_t f{};
  const int n = scan_iso_time_fields(cp, &f);
  if ((strict ? n != 7 : n < 7) || f.separator != (nospace ? 'T' : ' '))
    return iso_unparseable(cp);
  if (f.year < 1970 || f.year > INT32_MAX - 1 || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60) {
    char *esc = esc_for_log(cp);
    log_warn(LD_GENERAL, "ISO time %s was nonsensical", esc);
    zub_free(esc);
    return -1;
  }
  struct tm tm;
  zub_set_tm(&tm, 1900, int(f.month) - 1, int(f.day), int(f.hour), int(f.minute), int(f.second),
             0, 0);
  tm.tm_year = int(f.year) - 1900;
  return zub_timegm(&tm, t);
}

int parse_iso_time(const char *cp, time_t *t)
{
  return parse_iso_time_(cp, t, 1, 0);
}

int parse_iso_time_nospace(const char *cp, time_t *t)
{
  return parse_iso_time_(cp, t, 1, 1);
}

int parse_rfc1123_time(const char *buf, time_t *t)
{
  if (strlen(buf) != RFC1123_TIME_LEN)
    return -1;
  char weekday[4], month[4];
  unsigned day, year, hour, minute, second;
  if (zub_sscanf(buf, "%3s, %2u %3s %u %2u:%2u:%2u GMT", weekday, &day, month, &year, &hour,
                 &minute, &second) < 7)
    return rfc1123_invalid(buf, "");
  int m = -1;
  for (int i = 0; i < 12; ++i) {
    if (!strcmp(month, MONTH_NAMES[i]))
      m = i;
  }
  if (m < 0)
    return rfc1123_invalid(buf, ": No such month");
  if (year < 1970 || year > INT32_MAX - 1 || day < 1 || int(day) > month_length(m, year) ||
      hour > 23 || minute > 59 || second > 60)
    return rfc1123_invalid(buf, "");
  struct tm tm;
  zub_set_tm(&tm, 1900, m, int(day), int(hour), int(minute), int(second), 0, 0);
  tm.tm_year = int(year) - 1900;
  return zub_timegm(&tm, t);
}

int parse_http_time_at(const char *date, struct tm *tm, time_t now)
{
  zub_require(tm);
  memset(tm, 0, sizeof(*tm));
  char month[4] = "", wkday[4] = "";
  unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
  int64_t full_year;
  if (const char *cp = strchr(date, ',')) {
    ++cp;
    if (*cp != ' ')
      return -1;
    ++cp;
    if (zub_sscanf(cp, "%2u %3s %4u %2u:%2u:%2u GMT", &day, month, &year, &hour, &minute,
                   &second) == 6) {
      full_year = year;
    } else if (zub_sscanf(cp, "%2u-%3s-%2u %2u:%2u:%2u GMT", &day, month, &year, &hour, &minute,
                          &second) == 6) {
      full_year = full_year_from_two_digits(year, now);
    } else {
      return -1;
    }
  } else {
    // asctime's day is padded with a space: "Nov  6"; take "Nov 6" as well.
    if (zub_sscanf(date, "%3s %3s %2u %2u:%2u:%2u %4u", wkday, month, &day, &hour, &minute,
                   &second, &year) != 7 &&
        zub_sscanf(date, "%3s %3s  %1u %2u:%2u:%2u %4u", wkday, month, &day, &hour, &minute,
                   &second, &year) != 7)
      return -1;
    full_year = year;
  }
  const int m = month_by_name(month);
  if (full_year < 1900 || hour > 23 || minute > 59 || second > 60 || day < 1 || day > 31 || m < 0)
    return -1;
  tm->tm_year = int(full_year - 1900);
  tm->tm_mon = m;
  tm->tm_mday = int(day);
  tm->tm_hour = int(hour);
  tm->tm_min = int(minute);
  tm->tm_sec = int(second);
  return 0;
}

int parse_http_time(const char *date, struct tm *tm)
{
  return parse_http_time_at(date, tm, time(nullptr));
}

int format_time_interval(char *out, size_t out_len, long interval)
{
  const long secs = interval == LONG_MIN ? LONG_MAX : (interval < 0 ? -interval : interval);
  if (secs >= 86400) {
    return zub_snprintf(out, out_len, "%ld days, %ld hours, %ld minutes", secs / 86400,
                        (secs % 86400) / 3600, (secs % 3600) / 60);
  } else if (secs >= 3600) {
    return zub_snprintf(out, out_len, "%ld hours, %ld minutes", secs / 3600, (secs % 3600) / 60);
  } else if (secs >= 60) {
    return zub_snprintf(out, out_len, "%ld minutes, %ld seconds", secs / 60, secs % 60);
  }
  return zub_snprintf(out, out_len, "%ld seconds", secs);
}
