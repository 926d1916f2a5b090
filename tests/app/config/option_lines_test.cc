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
#include "feature/client/addressmap.h"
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

namespace {

// The map hashes its keys under the process-wide key, which the test
// binary's environment sets.
struct AddressMaps : ::testing::Test {
  void TearDown() override { addressmap_free_all(); }
};

TEST_F(AddressMaps, RegisterAuto)
{
  const struct {
    const char *from, *to;
    int result;
    const char *reason;
    const char *key, *target;
    int src_wild, dst_wild;
  } cases[] = {
      {"www.example.com", "www.example.org", 0, nullptr, "www.example.com", "www.example.org", 0,
       0},
      {"*.example.com", "*.example.org", 0, nullptr, "example.com", "example.org", 1, 1},
      {"*.example.com", "example.org", 0, nullptr, "example.com", "example.org", 1, 0},
      {"Mixed.Example.COM", "192.0.2.1", 0, nullptr, "mixed.example.com", "192.0.2.1", 0, 0},
      {"a.example", "2001:db8::1", 0, nullptr, "a.example", "2001:db8::1", 0, 0},
      {"*", "example.org", -1, "can't remap from or to *", nullptr, nullptr, 0, 0},
      {"example.com", "*", -1, "can't remap from or to *", nullptr, nullptr, 0, 0},
      {"example.com", "*.example.org", -1,
       "can only use wildcard (i.e. '*.') if 'from' address uses wildcard also", nullptr, nullptr,
       0, 0},
      {"example.com", "bad host!", -1, "destination is invalid", nullptr, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    const char *msg = nullptr;
    EXPECT_EQ(addressmap_register_auto(c.from, c.to, 0, ADDRMAPSRC_ZUBRC, &msg), c.result)
        << c.from;
    if (c.reason) {
      EXPECT_STREQ(msg, c.reason);
      continue;
    }
    int sw = -1, dw = -1;
    addressmap_entry_source_t src = ADDRMAPSRC_NONE;
    EXPECT_STREQ(addressmap_get_mapping(c.key, nullptr, &src, &sw, &dw), c.target) << c.from;
    EXPECT_EQ(src, ADDRMAPSRC_ZUBRC);
    EXPECT_EQ(sw, c.src_wild) << c.from;
    EXPECT_EQ(dw, c.dst_wild) << c.from;
  }
}

TEST_F(AddressMaps, ConfiguredLinesReplaceConfiguredMappingsOnly)
{
  char *kept = zub_strdup("transient.example");
  addressmap_register("t.example", kept, 1000, ADDRMAPSRC_CONTROLLER, 0, 0);
  options_ptr o = options_from(
      "MapAddress old.example new.example\n"
      "MapAddress *.a.example *.b.example\n"
      "MapAddress x.example y.example extra words\n"
      "MapAddress lonely.example\n"
      "MapAddress .dot.example z.example\n"
      "MapAddress w.example .dot.example\n"
      "MapAddress c.example *.d.example\n");
  LogCapture log;
  config_register_addressmaps(o.get());
  EXPECT_STREQ(addressmap_get_mapping("old.example", nullptr, nullptr, nullptr, nullptr),
               "new.example");
  EXPECT_STREQ(addressmap_get_mapping("a.example", nullptr, nullptr, nullptr, nullptr),
               "b.example");
  EXPECT_STREQ(addressmap_get_mapping("x.example", nullptr, nullptr, nullptr, nullptr),
               "y.example");
  EXPECT_TRUE(log.contains("Ignoring extra arguments to MapAddress."));
  EXPECT_TRUE(log.contains("MapAddress 'lonely.example' has too few arguments. Ignoring."));
  EXPECT_TRUE(log.contains(
      "MapAddress '.dot.example z.example' is ambiguous - address starts with a'.'. Ignoring."));
  EXPECT_TRUE(log.contains(
      "MapAddress 'w.example .dot.example' is ambiguous - address starts with a'.'. Ignoring."));
  EXPECT_TRUE(log.contains("MapAddress 'c.example *.d.example' failed: can only use wildcard "
                           "(i.e. '*.') if 'from' address uses wildcard also. Ignoring."));
  EXPECT_EQ(addressmap_size(), 4);

  // A second reading drops the lines no longer configured and keeps the
  // controller's mapping.
  options_ptr o2 = options_from("MapAddress old.example newer.example\n");
  config_register_addressmaps(o2.get());
  EXPECT_STREQ(addressmap_get_mapping("old.example", nullptr, nullptr, nullptr, nullptr),
               "newer.example");
  EXPECT_EQ(addressmap_get_mapping("a.example", nullptr, nullptr, nullptr, nullptr), nullptr);
  time_t expires = 0;
  EXPECT_STREQ(addressmap_get_mapping("t.example", &expires, nullptr, nullptr, nullptr),
               "transient.example");
  EXPECT_EQ(expires, 1000);
  EXPECT_EQ(addressmap_size(), 2);
  addressmap_clear_transient();
  EXPECT_EQ(addressmap_size(), 1);
}

TEST(InvalidDestination, HostCharacters)
{
  const struct {
    const char *address;
    int invalid;
  } cases[] = {
      {"www.example.com", 0}, {"under_score-dash.example", 0}, {"192.0.2.1", 0},
      {"2001:db8::1", 0},     {"[2001:db8::1]", 0},             {"a b", 1},
      {"semi;colon", 1},      {"bad!", 1},                      {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(address_is_invalid_destination(c.address, 1), c.invalid) << c.address;
  get_options_mutable()->AllowNonRFC953Hostnames = 1;
  EXPECT_EQ(address_is_invalid_destination("bad!", 1), 0);
  EXPECT_EQ(address_is_invalid_destination("bad!", 0), 1);
  get_options_mutable()->AllowNonRFC953Hostnames = 0;
}

}  // namespace
