// Log lines and outbound bind addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/option_lines.h"
#include "app/config/or_options_st.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

TEST(LogLines, Granularity)
{
  const int cases[][2] = {{30, 40}, {300, 500}, {1500, 2000}, {250, 250}, {2000, 2000},
                          {1, 1},   {7, 8},     {999, 1000},  {1000, 1000}};
  for (const auto &c : cases)
    EXPECT_EQ(log_time_granularity_adjusted(c[0]), c[1]) << c[0];
  options_ptr o = options_from("LogTimeGranularity 0");
  LogCapture log;
  EXPECT_EQ(options_init_logs(nullptr, o.get(), 1), -1);
  EXPECT_TRUE(log.contains("Log time granularity '0' has to be positive."));
  options_ptr o2 = options_from("LogTimeGranularity 30");
  log.clear();
  EXPECT_EQ(options_init_logs(nullptr, o2.get(), 1), 0);
  EXPECT_TRUE(log.contains("Log time granularity '30' has to be either a divisor or a multiple "
                           "of 1 second. Changing to '40'."));
}

TEST(LogLines, SyntaxInCheckOnlyMode)
{
  struct {
    const char *lines;
    int result;
    const char *warning;
  } const cases[] = {
      {"Log notice", 0, nullptr},
      {"Log info-err stderr", 0, nullptr},
      {"Log notice syslog", 0, nullptr},
      {"Log [net]debug file /x/y z", 0, nullptr},
      {"Log notice android", 0, "Android logging is not supported on this system. Sorry."},
      {"Log notice file", -1, "Bad syntax on file Log option 'Log notice file'"},
      {"Log notice stdout extra", -1, "Bad syntax on file Log option 'Log notice stdout extra'"},
      {"Log loud stdout", -1, "Couldn't parse log levels in Log option 'Log loud stdout'"},
      {"Log loud stdout\nLog notice stdout", -1, nullptr},
  };
  for (const auto &c : cases) {
    options_ptr o = options_from(c.lines);
    LogCapture log;
    EXPECT_EQ(options_init_logs(nullptr, o.get(), 1), c.result) << c.lines;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.lines;
    }
  }
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/zub-logs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    unlink((dir_ + "/a b.log").c_str());
    rmdir(dir_.c_str());
  }
  // Opens the sinks of `text`, writes one line through them, closes them.
  int run(const or_options_t *old_options, const std::string &text, const char *line)
  {
    options_ptr o = options_from(text);
    mark_logs_temp();
    int r = options_init_logs(old_options, o.get(), 0);
    if (r == 0) {
      log_notice(LD_GENERAL, "%s", line);
      logs_free_all();
    } else {
      rollback_log_changes();
    }
    return r;
  }
  std::string read_all()
  {
    std::ifstream f(dir_ + "/a b.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST_F(LogFiles, AppendTruncateAndMode)
{
  const std::string conf = "Log \"notice file " + dir_ + "/a b.log\"";
  ASSERT_EQ(run(nullptr, conf, "first line"), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a b.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(run(nullptr, conf, "second line"), 0);
  std::string text = read_all();
  EXPECT_NE(text.find("first line"), std::string::npos);
  EXPECT_NE(text.find("second line"), std::string::npos);
  // Truncated when the line is new to this configuration...
  ASSERT_EQ(run(nullptr, conf + "\nTruncateLogFile 1", "third line"), 0);
  text = read_all();
  EXPECT_EQ(text.find("second line"), std::string::npos);
  EXPECT_NE(text.find("third line"), std::string::npos);
  // ...appended to when the options in force had the same line.
  options_ptr old = options_from(conf);
  ASSERT_EQ(run(old.get(), conf + "\nTruncateLogFile 1", "fourth line"), 0);
  text = read_all();
  EXPECT_NE(text.find("third line"), std::string::npos);
  EXPECT_NE(text.find("fourth line"), std::string::npos);

  LogCapture log;
  options_ptr bad = options_from("Log \"notice file " + dir_ + "/missing/x.log\"");
  EXPECT_EQ(options_init_logs(nullptr, bad.get(), 0), -1);
  EXPECT_TRUE(log.contains("Couldn't open file for 'Log notice file " + dir_ +
                           "/missing/x.log': No such file or directory"));
}

TEST(OutboundAddresses, Table)
{
  struct {
    const char *lines;
    int result;
    const char *msg;
  } const cases[] = {
      {"OutboundBindAddress 127.0.0.2\nOutboundBindAddress ::1", 0, ""},
      {"OutboundBindAddress 127.0.0.2\nOutboundBindAddress 127.0.0.3", -1,
       "Multiple IPv4 outbound bind addresses configured: 127.0.0.3"},
      {"OutboundBindAddressOR ::1\nOutboundBindAddressOR ::2", -1,
       "Multiple IPv6 OR outbound bind addresses configured: ::2"},
      {"OutboundBindAddressExit 127.0.0.2\nOutboundBindAddressExit 127.0.0.4", -1,
       "Multiple IPv4 exit outbound bind addresses configured: 127.0.0.4"},
      {"OutboundBindAddressExit nowhere", -1,
       "Multiple exit outbound bind addresses configured: nowhere"},
      {"OutboundBindAddress 127.0.0.2\nOutboundBindAddressOR 127.0.0.3\n"
       "OutboundBindAddressExit 127.0.0.4",
       0, ""},
  };
  for (const auto &c : cases) {
    for (int validate_only = 1; validate_only >= 0; --validate_only) {
      options_ptr o = options_from(c.lines);
      char *msg = nullptr;
      EXPECT_EQ(parse_outbound_addresses(o.get(), validate_only, &msg), c.result) << c.lines;
      EXPECT_EQ(std::string(msg ? msg : ""), c.msg) << c.lines;
      zub_free(msg);
      if (validate_only) {
        EXPECT_TRUE(zub_addr_is_null(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT_AND_OR][0]));
      }
    }
  }
  options_ptr o = options_from(
      "OutboundBindAddress 127.0.0.2\nOutboundBindAddressOR ::1\nOutboundBindAddressExit "
      "127.0.0.4");
  char *msg = nullptr;
  ASSERT_EQ(parse_outbound_addresses(o.get(), 0, &msg), 0);
  EXPECT_STREQ(fmt_addr_impl(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT_AND_OR][0], 0),
               "127.0.0.2");
  EXPECT_STREQ(fmt_addr_impl(&o->OutboundBindAddresses[OUTBOUND_ADDR_OR][1], 0), "::1");
  EXPECT_STREQ(fmt_addr_impl(&o->OutboundBindAddresses[OUTBOUND_ADDR_EXIT][0], 0), "127.0.0.4");
  EXPECT_TRUE(zub_addr_is_null(&o->OutboundBindAddresses[OUTBOUND_ADDR_OR][0]));
}

}  // namespace
