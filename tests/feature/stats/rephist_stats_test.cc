#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "feature/stats/rephist.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t T0 = 1767225600;  // 2026-01-01 00:00:00

std::string take(char *text)
{
  std::string s = text ? text : "(none)";
  zub_free(text);
  return s;
}

// Files "written" to the data directory's subdirectories land in a
// temporary directory instead.
class RelayStats : public ::testing::Test {
 protected:
  void SetUp() override
  {
    static TempDir *current;
    current = &dir_;
    rephist_hooks()->check_or_create_data_subdir = [](const char *) { return 0; };
    rephist_hooks()->write_to_data_subdir = [](const char *subdir, const char *fname,
                                               const char *str, const char *) {
      std::ofstream(current->path(std::string(subdir) + "-" + fname)) << str;
      return 0;
    };
  }
  void TearDown() override
  {
    rep_hist_exit_stats_term();
    rep_hist_conn_stats_term();
  }
  std::string file(const std::string &name) const
  {
    std::ifstream in(dir_.path("stats-" + name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  HookRestore<rephist_hooks_t> restore_{rephist_hooks()};
  TempDir dir_;
};

TEST_F(RelayStats, ExitPortsKeepTheTenLargestAndRoundTheRest)
{
  EXPECT_EQ(take(rep_hist_format_exit_stats(T0)), "(none)");
  rep_hist_note_exit_bytes(80, 1, 1);  // before the start: not counted
  rep_hist_exit_stats_init(T0);
  // Ports 1..12 with growing volume: 1 and 2 fall out; port 0 is ignored.
  for (uint16_t p = 1; p <= 12; ++p) {
    rep_hist_note_exit_bytes(p, 1000 * p, 2048 * p);
    for (int i = 0; i < p; ++i)
      rep_hist_note_exit_stream_opened(p);
  }
  rep_hist_note_exit_bytes(0, 1 << 20, 1 << 20);
  rep_hist_note_exit_stream_opened(443);  // streams without bytes: no volume
  EXPECT_EQ(take(rep_hist_format_exit_stats(T0 + 86400)),
            "exit-stats-end 2026-01-02 00:00:00 (86400 s)\n"
            "exit-kibibytes-written 3=3,4=4,5=5,6=6,7=7,8=8,9=9,10=10,11=11,12=12,other=3\n"
            "exit-kibibytes-read 3=6,4=8,5=10,6=12,7=14,8=16,9=18,10=20,11=22,12=24,other=6\n"
            "exit-streams-opened 3=4,4=4,5=8,6=8,7=8,8=8,9=12,10=12,11=12,12=12,other=4\n");
}

TEST_F(RelayStats, ExitPortsWrittenOncePerDayThenCountedAfresh)
{
  EXPECT_EQ(rep_hist_exit_stats_write(T0), 0);  // off
  rep_hist_exit_stats_init(T0);
  rep_hist_note_exit_bytes(443, 1, 1);
  EXPECT_EQ(rep_hist_exit_stats_write(T0 + 86399), T0 + 86400);
  EXPECT_EQ(file("exit-stats"), "");
  EXPECT_EQ(rep_hist_exit_stats_write(T0 + 86400), T0 + 2 * 86400);
  EXPECT_EQ(file("exit-stats"),
            "exit-stats-end 2026-01-02 00:00:00 (86400 s)\n"
            "exit-kibibytes-written 443=1,other=0\n"
            "exit-kibibytes-read 443=1,other=0\n"
            "exit-streams-opened other=0\n");
  EXPECT_EQ(take(rep_hist_format_exit_stats(T0 + 86401)),
            "exit-stats-end 2026-01-02 00:00:01 (1 s)\n"
            "exit-kibibytes-written other=0\n"
            "exit-kibibytes-read other=0\n"
            "exit-streams-opened other=0\n");
}

// Each connection's bytes in a 10-second slice classify it when the next
// slice begins: under 20480 bytes, ten times more read, ten times more
// written, or both.
TEST_F(RelayStats, ConnectionDirectionsAtTheirThresholds)
{
  rep_hist_conn_stats_init(T0);
  rep_hist_note_or_conn_bytes(1, 20479, 0, T0);         // below
  rep_hist_note_or_conn_bytes(2, 20480, 0, T0 + 1);     // at the threshold: read
  rep_hist_note_or_conn_bytes(3, 1862, 18620, T0 + 2);  // exactly ten times written
  rep_hist_note_or_conn_bytes(4, 18619, 1862, T0 + 3);  // just under ten times: both
  rep_hist_note_or_conn_bytes(6, 18620, 1862, T0 + 4);  // exactly ten times read
  rep_hist_note_or_conn_bytes(5, 0, 0, T0 + 5);         // nothing moved: no entry
  rep_hist_note_or_conn_bytes(4, 0, 0, T0 + 35);        // a later slice classifies them
  EXPECT_EQ(take(rep_hist_format_conn_stats(T0 + 40)),
            "conn-bi-direct 2026-01-01 00:00:40 (40 s) 1,2,1,1\n");
  EXPECT_EQ(rep_hist_conn_stats_write(T0 + 86400), T0 + 2 * 86400);
  EXPECT_EQ(file("conn-stats"), "conn-bi-direct 2026-01-02 00:00:00 (86400 s) 1,2,1,1\n");
  EXPECT_EQ(take(rep_hist_format_conn_stats(T0 + 86410)),
            "conn-bi-direct 2026-01-02 00:00:10 (10 s) 0,0,0,0\n");
  rep_hist_conn_stats_term();
  EXPECT_EQ(rep_hist_conn_stats_write(T0 + 3 * 86400), 0);
}

}  // namespace
