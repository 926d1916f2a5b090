#include <gtest/gtest.h>

#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/status.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/zubtls_internal.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

std::string owned(char *s)
{
  std::string out = s ? s : "(null)";
  zub_free(s);
  return out;
}

TEST(Heartbeat, UptimeAndUsageTexts)
{
  const struct {
    long secs;
    const char *text;
  } uptimes[] = {{0, "0:00 hours"},          {59, "0:00 hours"},
                 {3660, "1:01 hours"},       {86399, "23:59 hours"},
                 {86400, "1 day 0:00 hours"}, {172800, "2 days 0:00 hours"},
                 {90061, "1 day 1:01 hours"}};
  for (const auto &c : uptimes)
    EXPECT_EQ(owned(secs_to_uptime(c.secs)), c.text) << c.secs;

  const struct {
    uint64_t bytes;
    const char *text;
  } usages[] = {{0, "0 kB"},
                {1023, "0 kB"},
                {1048575, "1023 kB"},
                {1048576, "1.00 MB"},
                {1073741823, "1024.00 MB"},
                {1073741824, "1.00 GB"},
                {UINT64_C(5) << 40, "5120.00 GB"}};
  for (const auto &c : usages)
    EXPECT_EQ(owned(bytes_to_usage(c.bytes)), c.text) << c.bytes;
}

uint64_t cells_packaged() { return 100; }
uint64_t bytes_packaged_90() { return 90 * 498; }
uint64_t bytes_packaged_79() { return 79 * 498; }
int two_services() { return 2; }
uint32_t three() { return 3; }
int one() { return 1; }

int severity_of(const LogCapture &logs, const std::string &text)
{
  for (const auto &m : logs.messages())
    if (m.msg.find(text) != std::string::npos)
      return m.severity;
  return -1;
}

// Options, sources and the TLS byte counts restored after each case; the
// counts start at nothing written, whatever links earlier cases ran.
class HeartbeatReport : public ::testing::Test {
 protected:
  void SetUp() override { total_bytes_written_over_tls = total_bytes_written_by_tls = 0; }
  void TearDown() override
  {
    or_options_t *o = get_options_mutable();
    o->ORPort_set = saved_orport_;
    o->MainloopStats = saved_stats_;
  }
  HookRestore<status_hooks_t> restore_hooks_{status_hooks()};
  HookRestore<uint64_t> restore_tls_in_{&total_bytes_written_over_tls};
  HookRestore<uint64_t> restore_tls_out_{&total_bytes_written_by_tls};
  int saved_orport_ = get_options()->ORPort_set;
  int saved_stats_ = get_options()->MainloopStats;
};

TEST_F(HeartbeatReport, ClientReportAndFullnessSeverity)
{
  status_hooks_t s = restore_hooks_.saved();
  s.n_data_cells_packaged = cells_packaged;
  s.n_data_bytes_packaged = bytes_packaged_90;
  *status_hooks() = s;
  {
    LogCapture logs;
    EXPECT_EQ(log_heartbeat(time(nullptr)), 0);
    EXPECT_TRUE(logs.contains("Heartbeat: Zub's uptime is "));
    EXPECT_TRUE(logs.contains("with 0 circuits open. I've sent "));
    EXPECT_EQ(severity_of(logs, "Average packaged cell fullness: 90.000%. TLS write overhead: 0%"),
              LOG_INFO);
    EXPECT_FALSE(logs.contains("Main event loop statistics"));
    EXPECT_FALSE(logs.contains("onion service"));
  }
  s.n_data_bytes_packaged = bytes_packaged_79;
  s.n_onion_services = two_services;
  s.n_introduce2_v3 = three;
  s.n_rendezvous_launched = one;
  *status_hooks() = s;
  get_options_mutable()->MainloopStats = 1;
  {
    LogCapture logs;
    EXPECT_EQ(log_heartbeat(time(nullptr)), 0);
    EXPECT_EQ(severity_of(logs, "Average packaged cell fullness: 79.000%."), LOG_NOTICE);
    EXPECT_TRUE(logs.contains("Main event loop statistics: "));
    EXPECT_TRUE(logs.contains("Our onion services received 0 v2 and 3 v3 INTRODUCE2 cells and "
                              "attempted to launch 1 rendezvous circuits."));
  }
}

// A public relay that has not built its own descriptor yet says nothing.
TEST_F(HeartbeatReport, PublicRelayWithoutDescriptorIsSilent)
{
  get_options_mutable()->ORPort_set = 1;
  LogCapture logs;
  EXPECT_EQ(log_heartbeat(time(nullptr)), -1);
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
