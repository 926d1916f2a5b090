#include "lib/encoding/time_fmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/encoding/time_fmt_internal.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/scanf.h"
#include "support/strings.h"

namespace {

std::vector<std::string> warnings;
void capture(int severity, log_domain_mask_t, const char *msg)
{
  if (severity == LOG_WARN)
    warnings.push_back(msg);
}

// Collects the warnings logged while a test runs.
class TimeFmtTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    warnings.clear();
    mark_logs_temp();
    log_severity_list_t s;
    set_log_severity_config(LOG_WARN, LOG_ERR, &s);
    ASSERT_EQ(add_callback_log(&s, capture), 0);
  }
  void TearDown() override
  {
    rollback_log_changes();
    log_global_min_severity_ = LOG_NOTICE;  // as the test binary had it
  }
  // The one warning logged since the last call, or "".
  static std::string take_warning()
  {
    std::string w = warnings.empty() ? "" : warnings.back();
    EXPECT_LE(warnings.size(), 1u);
    warnings.clear();
    return w;
  }
};

struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec)
{
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

}  // namespace

TEST_F(TimeFmtTest, IsoAndRfc1123RoundTrip)
{
  struct {
    const char *iso;
    time_t t;
    const char *rfc1123;
  } cases[] = {
      {"1970-01-01 00:00:00", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"1994-11-06 08:49:37", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"2000-02-29 00:00:00", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {"2004-02-29 12:34:56", 1078058096, "Sun, 29 Feb 2004 12:34:56 GMT"},
      {"2016-12-31 23:59:59", 1483228799, "Sat, 31 Dec 2016 23:59:59 GMT"},
      {"2018-06-01 12:00:00", 1527854400, "Fri, 01 Jun 2018 12:00:00 GMT"},
      {"2038-01-19 03:14:08", 2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {"2100-03-01 00:00:00", 4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {"2400-02-29 23:59:59", 13574649599, "Tue, 29 Feb 2400 23:59:59 GMT"},
      {"9999-12-31 23:59:59", 253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto &c : cases) {
    char buf[RFC1123_TIME_LEN + 1];
    format_iso_time(buf, c.t);
    EXPECT_STREQ(buf, c.iso);
    time_t t = -1;
    EXPECT_EQ(parse_iso_time(c.iso, &t), 0) << c.iso;
    EXPECT_EQ(t, c.t) << c.iso;

    std::string nospace = c.iso;
    nospace[10] = 'T';
    format_iso_time_nospace(buf, c.t);
    EXPECT_EQ(buf, nospace);
    t = -1;
    EXPECT_EQ(parse_iso_time_nospace(nospace.c_str(), &t), 0);
    EXPECT_EQ(t, c.t);

    format_rfc1123_time(buf, c.t);
    EXPECT_STREQ(buf, c.rfc1123);
    t = -1;
    EXPECT_EQ(parse_rfc1123_time(c.rfc1123, &t), 0) << c.rfc1123;
    EXPECT_EQ(t, c.t);

    struct tm tm;
    EXPECT_EQ(parse_http_time(c.rfc1123, &tm), 0) << c.rfc1123;
    EXPECT_EQ(zub_timegm(&tm, &t), 0);
    EXPECT_EQ(t, c.t);
  }
  EXPECT_TRUE(warnings.empty());

  struct timeval tv = {1, 5};
  char ubuf[ISO_TIME_USEC_LEN + 1];
  format_iso_time_nospace_usec(ubuf, &tv);
  EXPECT_STREQ(ubuf, "1970-01-01T00:00:01.000005");
  EXPECT_DEATH(format_iso_time_nospace_usec(ubuf, nullptr), "Assertion tv failed");
}

TEST_F(TimeFmtTest, IsoParseFailures)
{
  time_t t;
  const char *const UNPARSEABLE = "unparseable";
  const char *const NONSENSICAL = "nonsensical";
  const char *const CALENDAR = "calendar";
  struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"2018-06-01 12:00:00x", UNPARSEABLE},
      {"2018-06-01T12:00:00", UNPARSEABLE},
      {"2018-06-01 12:00", UNPARSEABLE},
      {"2018-6-1 2:00:00", nullptr},  // widths are maxima
      {" 2018-06-01 12:00:00", UNPARSEABLE},
      {"1969-12-31 23:59:59", NONSENSICAL},
      {"2018-13-01 00:00:00", NONSENSICAL},
      {"2018-06-01 24:00:00", NONSENSICAL},
      {"2018-06-01 23:59:61", NONSENSICAL},
      {"2018-06-32 00:00:00", NONSENSICAL},
      {"2100-02-29 00:00:00", CALENDAR},
      {"2018-04-31 00:00:00", CALENDAR},
  };
  for (const auto &c : cases) {
    const int r = parse_iso_time(c.text, &t);
    const std::string w = take_warning();
    if (!c.why) {
      EXPECT_EQ(r, 0) << c.text;
      continue;
    }
    EXPECT_EQ(r, -1) << c.text;
    if (c.why == CALENDAR) {
      EXPECT_EQ(w, "zub_timegm(): Bug: Out-of-range argument to zub_timegm (on Zub " +
                       w.substr(w.find("(on Zub ") + 8))
          << w;
    } else {
      EXPECT_EQ(w, "ISO time \"" + std::string(c.text) + "\" was " + c.why + "\n") << w;
    }
  }
  // A second of 60 is the first second of the next minute.
  time_t a, b;
  ASSERT_EQ(parse_iso_time("2016-12-31 23:59:60", &a), 0);
  ASSERT_EQ(parse_iso_time("2017-01-01 00:00:00", &b), 0);
  EXPECT_EQ(a, b);
  // The lenient form allows text after the seconds.
  EXPECT_EQ(parse_iso_time_("2018-06-01 12:00:00x", &t, 0, 0), 0);
  EXPECT_EQ(t, 1527854400);
  // Control characters in the input are escaped in the warning.
  EXPECT_EQ(parse_iso_time("2018\n", &t), -1);
  EXPECT_EQ(take_warning(), "ISO time \"2018\\n\" was unparseable\n");
}

TEST(TimeFmt, FixedWidthIsoScanAgreesWithScanner)
{
  // The direct read of "YYYY-MM-DD HH:MM:SS" must give what the general
  // scanner gives, on the usual shape, near misses and random text alike;
  // fields are pre-filled so that one written by only one side shows.
  auto check = [](const std::string &text) {
    iso_time_fields_t fast, slow;
    memset(&fast, 0x5a, sizeof(fast));
    memset(&slow, 0x5a, sizeof(slow));
    const int nf = scan_iso_time_fields(text.c_str(), &fast);
    const int ns = zub_sscanf(text.c_str(), "%u-%2u-%2u%c%2u:%2u:%2u%c", &slow.year, &slow.month,
                              &slow.day, &slow.separator, &slow.hour, &slow.minute, &slow.second,
                              &slow.extra);
    ASSERT_EQ(nf, ns) << text;
    EXPECT_EQ(memcmp(&fast, &slow, sizeof(fast)), 0) << text;
  };
  const char *table[] = {
      "2018-06-01 12:00:00", "2018-06-01T12:00:00", "2018-06-01 12:00:00x", "2018-06-01 12:00:001",
      "2018-06-01 12:00:0",  "2018-6-01 12:00:00",  "12018-06-01 12:00:00", "2018-06-01 12:00",
      "2018-06-01\t12:00:00", "2018-06-01", "2018-06-01 ", "", "0000-00-00 00:00:00",
      "9999-99-99 99:99:99", "2018-06-01 12:00:00 ", "2018-06-01 12:00:0a", "+018-06-01 12:00:00",
  };
  for (const char *t : table)
    check(t);
  std::mt19937 rng(1227);
  const std::string base = "2038-01-19 03:14:07";
  const std::string noise = "0123456789-: Tx\t";
  for (int i = 0; i < 50000; ++i) {
    std::string t = base;
    for (int k = int(rng() % 4); k > 0; --k) {
      const size_t at = rng() % (t.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < t.size())
            t[at] = noise[rng() % noise.size()];
          break;
        case 1:
          if (at < t.size())
            t.erase(at, 1);
          break;
        case 2:
          t.insert(at, 1, noise[rng() % noise.size()]);
          break;
        default:
          t.resize(at);
          break;
      }
    }
    check(t);
  }
}

TEST_F(TimeFmtTest, Rfc1123ParseFailures)
{
  time_t t;
  EXPECT_EQ(parse_rfc1123_time("Sun, 06 Nov 1994 08:49:3 GMT", &t), -1);  // 28 characters
  EXPECT_EQ(take_warning(), "");
  EXPECT_EQ(parse_rfc1123_time("Sun, 06 nov 1994 08:49:37 GMT", &t), -1);
  EXPECT_EQ(take_warning(), "Got invalid RFC1123 time \"Sun, 06 nov 1994 08:49:37 GMT\": No such month\n");
  EXPECT_EQ(parse_rfc1123_time("Sun, 06 Nov 1994 08:49:37 GMT ", &t), -1);
  EXPECT_EQ(take_warning(), "");
  EXPECT_EQ(parse_rfc1123_time("Sun, 06 Nov 1994 08:49:xx GMT", &t), -1);
  EXPECT_EQ(take_warning(), "Got invalid RFC1123 time \"Sun, 06 Nov 1994 08:49:xx GMT\"\n");
  EXPECT_EQ(parse_rfc1123_time("Thu, 29 Feb 2001 00:00:00 GMT", &t), -1);
  EXPECT_EQ(take_warning(), "Got invalid RFC1123 time \"Thu, 29 Feb 2001 00:00:00 GMT\"\n");
  EXPECT_EQ(parse_rfc1123_time("Wed, 31 Dec 1969 23:59:59 GMT", &t), -1);
  EXPECT_EQ(take_warning(), "Got invalid RFC1123 time \"Wed, 31 Dec 1969 23:59:59 GMT\"\n");
  // The weekday is not checked.
  EXPECT_EQ(parse_rfc1123_time("Xyz, 06 Nov 1994 08:49:37 GMT", &t), 0);
  EXPECT_EQ(t, 784111777);
}

TEST_F(TimeFmtTest, HttpDateForms)
{
  const time_t mid_2025 = 1748736000;
  struct {
    const char *text;
    time_t now;
    time_t want;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", mid_2025, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", mid_2025, 784111777},
      {"Sun Nov 6 08:49:37 1994", mid_2025, 784111777},
      {"Sun Nov  6 08:49:37 1994", mid_2025, 784111777},  // asctime pads the day
      {"Sun Nov 06 08:49:37 1994", mid_2025, 784111777},
      {"sun, 06 NOV 1994 08:49:37 GMT", mid_2025, 784111777},
      // Two-digit years: at most 50 years ahead, else the previous century.
      {"Tuesday, 01-Jan-30 00:00:00 GMT", mid_2025, 1893456000},     // 2030
      {"Tuesday, 01-Jan-75 00:00:00 GMT", mid_2025, 3313526400},     // 2075
      {"Tuesday, 01-Jan-76 00:00:00 GMT", mid_2025, 189302400},      // 1976
      {"Sunday, 06-Nov-94 08:49:37 GMT", 4102444800, 3939871777},    // in 2100: 2094
      {"Sun,06 Nov 1994 08:49:37 GMT", mid_2025, -1},
      {"Sun Nov   6 08:49:37 1994", mid_2025, -1},
      {"Sun Nov  16 08:49:37 1994", mid_2025, -1},
      {"Sun Foo 6 08:49:37 1994", mid_2025, -1},
      {"Sun, 06 Nov 1994 24:49:37 GMT", mid_2025, -1},
      {"Sun, 00 Nov 1994 08:49:37 GMT", mid_2025, -1},
      {"Sun, 06 Nov 1899 08:49:37 GMT", mid_2025, -1},
      {"", mid_2025, -1},
  };
  for (const auto &c : cases) {
    struct tm tm;
    const int r = parse_http_time_at(c.text, &tm, c.now);
    if (c.want < 0) {
      EXPECT_EQ(r, -1) << c.text;
      continue;
    }
    ASSERT_EQ(r, 0) << c.text;
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_yday, 0);
    time_t t;
    ASSERT_EQ(zub_timegm(&tm, &t), 0) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
  EXPECT_TRUE(warnings.empty());
  struct tm tm;
  EXPECT_EQ(parse_http_time("Sun Nov  6 08:49:37 1994", &tm), 0);
}

TEST_F(TimeFmtTest, TimegmRejectsOutOfRange)
{
  struct tm bad[] = {
      make_tm(1969, 12, 31, 23, 59, 59), make_tm(2018, 13, 1, 0, 0, 0),
      make_tm(2018, 0, 1, 0, 0, 0),      make_tm(2018, 1, 0, 0, 0, 0),
      make_tm(2018, 1, 32, 0, 0, 0),     make_tm(2100, 2, 29, 0, 0, 0),
      make_tm(2018, 6, 1, 24, 0, 0),     make_tm(2018, 6, 1, 0, 60, 0),
      make_tm(2018, 6, 1, 0, 0, 61),     make_tm(2018, 6, 1, -1, 0, 0),
  };
  for (const struct tm &tm : bad) {
    time_t t = 99;
    EXPECT_EQ(zub_timegm(&tm, &t), -1);
    EXPECT_EQ(t, 0);
    EXPECT_NE(take_warning().find("Out-of-range argument to zub_timegm"), std::string::npos);
  }
  struct tm tm = make_tm(1970, 1, 1, 0, 0, 0);
  tm.tm_year = INT_MAX - 1900;
  time_t t;
  EXPECT_EQ(zub_timegm(&tm, &t), -1);
  take_warning();
  tm.tm_year = INT_MAX - 1901;
  EXPECT_EQ(zub_timegm(&tm, &t), 0);
  EXPECT_GT(t, time_t(1) << 55);
  tm = make_tm(2000, 2, 29, 0, 0, 0);
  EXPECT_EQ(zub_timegm(&tm, &t), 0);
  EXPECT_EQ(t, 951782400);
}

TEST_F(TimeFmtTest, ConversionsClamp)
{
  struct tm tm;
  char *err = nullptr;
  zub_gmtime_r_msg(nullptr, &tm, &err);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(re_search(err, R"(^gmtime\(0\) failed with error .*: can't recover$)"))
      << err;
  zub_free(err);
  EXPECT_EQ(tm.tm_year, 0);

  const time_t huge = time_t(1) << 60;
  zub_gmtime_r(&huge, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2037);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 31);
  EXPECT_EQ(tm.tm_sec, 59);
  const std::string w = take_warning();
  EXPECT_TRUE(re_search(
      w, R"(^zub_gmtime_r\(\): Bug: gmtime\(1152921504606846976\) failed with error .*: Rounding down to 2037)"))
      << w;

  const time_t year_10000 = 253402300800;
  zub_gmtime_r(&year_10000, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 9999);
  EXPECT_EQ(tm.tm_yday, 364);
  const time_t year_0 = -62135596801;
  zub_gmtime_r(&year_0, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 1);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(take_warning(), "");

  time_t now = 1527854400;
  char buf[ISO_TIME_LEN + 1];
  format_local_iso_time(buf, now);
  EXPECT_EQ(strlen(buf), size_t(ISO_TIME_LEN));
  format_local_iso_time_nospace(buf, now);
  EXPECT_EQ(buf[10], 'T');
}

TEST(TimeFmt, Intervals)
{
  struct {
    long secs;
    const char *want;
  } cases[] = {
      {0, "0 seconds"},
      {59, "59 seconds"},
      {-90, "1 minutes, 30 seconds"},
      {3600, "1 hours, 0 minutes"},
      {90061, "1 days, 1 hours, 1 minutes"},
      {LONG_MIN, "106751991167300 days, 15 hours, 30 minutes"},
  };
  for (const auto &c : cases) {
    char buf[64];
    EXPECT_EQ(format_time_interval(buf, sizeof(buf), c.secs), int(strlen(c.want)));
    EXPECT_STREQ(buf, c.want);
  }
  char small[8];
  EXPECT_EQ(format_time_interval(small, sizeof(small), 90061), -1);
}
