// The date parsers over arbitrary text. Whatever they accept must be a date
// that the calendar conversion takes and that formats back to the same time,
// and the fixed-width reading of ISO times must agree with the scanner.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/encoding/time_fmt.h"
#include "lib/encoding/time_fmt_internal.h"
#include "lib/log/log.h"
#include "lib/string/scanf.h"

namespace {

void check_round_trip(time_t t)
{
  char buf[RFC1123_TIME_LEN + 1];
  time_t back;
  format_iso_time(buf, t);
  if (parse_iso_time(buf, &back) < 0 || back != t)
    abort();
  format_rfc1123_time(buf, t);
  if (parse_rfc1123_time(buf, &back) < 0 || back != t)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();
  iso_time_fields_t fast{}, slow{};
  const int n_fast = scan_iso_time_fields(s, &fast);
  const int n_slow = zub_sscanf(s, "%u-%2u-%2u%c%2u:%2u:%2u%c", &slow.year, &slow.month, &slow.day,
                                &slow.separator, &slow.hour, &slow.minute, &slow.second,
                                &slow.extra);
  if (n_fast != n_slow || memcmp(&fast, &slow, sizeof(fast)) != 0)
    abort();
  time_t t;
  if (parse_iso_time_(s, &t, 0, 0) == 0 && t < 253402300800)
    check_round_trip(t);
  if (parse_iso_time_nospace(s, &t) == 0 && t < 253402300800)
    check_round_trip(t);
  if (parse_rfc1123_time(s, &t) == 0 && t < 253402300800)
    check_round_trip(t);
  struct tm tm;
  if (parse_http_time(s, &tm) == 0) {
    if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
      abort();
    if (zub_timegm(&tm, &t) == 0 && t < 253402300800)
      check_round_trip(t);
  }
  return 0;
}
