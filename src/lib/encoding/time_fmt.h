#pragma once
// Seconds since 1970 to calendar text and back, in English whatever the
// locale, and broken-down time conversions that clamp instead of failing.

#include <sys/time.h>

#include <cstddef>
#include <ctime>

#include "lib/wallclock/time_to_tm.h"

// Text lengths without the NUL; buffers are one byte larger.
#define ISO_TIME_LEN 19
#define ISO_TIME_USEC_LEN (ISO_TIME_LEN + 7)
#define RFC1123_TIME_LEN 29

// zub_gmtime_r_msg and zub_localtime_r_msg (clamped conversions) come from
// here too. These forms log any explanation as a bug warning.
struct tm *zub_gmtime_r(const time_t *timep, struct tm *result);
struct tm *zub_localtime_r(const time_t *timep, struct tm *result);

// UTC calendar time to seconds since 1970. 0, or -1 (after a warning) with
// *timep = 0 for a date before 1970 or a field out of range.
[[nodiscard]] int zub_timegm(const struct tm *tm, time_t *timep);

// "2018-06-01 12:00:00" in UTC or local time into ISO_TIME_LEN + 1 bytes.
void format_iso_time(char *buf, time_t t);
void format_local_iso_time(char *buf, time_t t);
// "2018-06-01T12:00:00".
void format_iso_time_nospace(char *buf, time_t t);
void format_local_iso_time_nospace(char *buf, time_t t);
// "2018-06-01T12:00:00.000123" into ISO_TIME_USEC_LEN + 1 bytes.
void format_iso_time_nospace_usec(char *buf, const struct timeval *tv);
// "Sun, 06 Nov 1994 08:49:37 GMT" into RFC1123_TIME_LEN + 1 bytes.
void format_rfc1123_time(char *buf, time_t t);

// Parsers: 0, or -1 after a warning naming the escaped input.
[[nodiscard]] int parse_iso_time(const char *cp, time_t *t);
[[nodiscard]] int parse_iso_time_nospace(const char *cp, time_t *t);
// With strict 0 text may follow the seconds; nospace selects the "T" form.
[[nodiscard]] int parse_iso_time_(const char *cp, time_t *t, int strict, int nospace);
[[nodiscard]] int parse_rfc1123_time(const char *buf, time_t *t);
// Any of the three HTTP date forms into *tm (UTC; weekday and day of year
// left 0). 0, or -1 without a message.
[[nodiscard]] int parse_http_time(const char *buf, struct tm *tm);

// "1 days, 2 hours, 3 minutes" and shorter forms for |interval| seconds.
// Returns the result of the bounded print.
int format_time_interval(char *out, size_t out_len, long interval);
