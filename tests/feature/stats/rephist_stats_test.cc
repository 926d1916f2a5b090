/*
 * Checks the statistics a relay collects over a day: exit ports, connections, cell queues, onion
 * services, served descriptors and padding. Apart from padding they share one cycle: an init call
 * starts the interval, note calls count, and a write call returns the next time it is due, or 0
 * when the statistics are off. Once due, it writes the text and starts counting afresh. The
 * counters are shared by the whole process, so the fixture stops and clears them after a test, and
 * its hooks send most files to a temporary directory. Padding has no file: its counts are frozen
 * into a line that is then fetched.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/hooks.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t T0 = 1767225600;  // 2026-01-01 00:00:00

// Takes ownership of the text and frees it. A null pointer becomes "(none)", so that a missing
// result can be compared like any other.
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
    // The hooks capture nothing and reach the directory through this static pointer. It is set
    // again for each test, because each fixture object has a directory of its own.
    current = &dir_;
    rephist_hooks()->check_or_create_data_subdir = [](const char *) { return 0; };
    rephist_hooks()->write_to_data_subdir = [](const char *subdir, const char *fname,
                                               const char *str, const char *) {
      // Opening the file this way empties it first, so a second write on a later day replaces the
      // first and file() shows just the latest one.
      std::ofstream(current->path(std::string(subdir) + "-" + fname)) << str;
      return 0;
    };
  }
  void TearDown() override
  {
    rep_hist_exit_stats_term();
    rep_hist_conn_stats_term();
    rep_hist_buffer_stats_term();
    rep_hist_hs_stats_term();
    rep_hist_desc_stats_term();
    rep_hist_set_uniform_source(nullptr);
    rep_hist_reset_padding_counts();
    // The reset clears the counts but leaves the published line in place. Publishing the cleared
    // counts afterwards removes that line too, so the order of these two calls matters.
    rep_hist_prep_published_padding_counts(T0);
    zub_free(get_options_mutable()->DataDirectory);
  }
  // Returns an empty string if nothing has been written, which tests use to show that a write was
  // not yet due.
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
  // Bytes are rounded up to KiB: port 3 wrote 3000 bytes, shown as 3, and ports 1 and 2 together
  // also 3000. Streams are rounded up to a multiple of 4, so 5 becomes 8. The other=4 is 1 + 2
  // streams of the ports that fell out and the one on 443.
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
  // One second early: the due time comes back and no file is made.
  EXPECT_EQ(rep_hist_exit_stats_write(T0 + 86399), T0 + 86400);
  EXPECT_EQ(file("exit-stats"), "");
  EXPECT_EQ(rep_hist_exit_stats_write(T0 + 86400), T0 + 2 * 86400);
  // A single byte is rounded up to 1 KiB. Port 443 opened no stream, so it is absent from the last
  // line.
  EXPECT_EQ(file("exit-stats"),
            "exit-stats-end 2026-01-02 00:00:00 (86400 s)\n"
            "exit-kibibytes-written 443=1,other=0\n"
            "exit-kibibytes-read 443=1,other=0\n"
            "exit-streams-opened other=0\n");
  // The new interval began when the file was written, at T0 + 86400, and is 1 s old here.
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
  // 1862 is the smallest count that reaches the threshold at exactly ten to one: 1862 * 11 =
  // 20482, while 1861 * 11 = 20471 would land below 20480.
  rep_hist_note_or_conn_bytes(3, 1862, 18620, T0 + 2);  // exactly ten times written
  rep_hist_note_or_conn_bytes(4, 18619, 1862, T0 + 3);  // just under ten times: both
  rep_hist_note_or_conn_bytes(6, 18620, 1862, T0 + 4);  // exactly ten times read
  rep_hist_note_or_conn_bytes(5, 0, 0, T0 + 5);         // nothing moved: no entry
  // Moves no bytes and so adds no entry. It is here to end the slice: until a later one begins,
  // the five connections above are not yet in the totals.
  rep_hist_note_or_conn_bytes(4, 0, 0, T0 + 35);        // a later slice classifies them
  // The order is below, read, written, both. Connections 2 and 6 mostly read, which gives the 2;
  // connections 1, 3 and 4 make up the others.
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

namespace {

TEST_F(RelayStats, CellQueuesOfThreeCircuitsFillThreeDeciles)
{
  rep_hist_buffer_stats_init(T0);
  // The arguments are the mean queue length, the mean time in the queue and the number of
  // processed cells, as the lines written below show.
  rep_hist_add_buffer_stats(1.5, 20, 100);
  rep_hist_add_buffer_stats(3.0, 100, 10);
  // A relayed circuit made after the start: 370 ms of waiting over 100 s
  // and 50 cells. Its counters start again once recorded.
  or_circuit_t relayed{};
  // The recording function is handed just the base part, so the magic and the purpose have to mark
  // it as belonging to a relayed circuit.
  relayed.base_.magic = OR_CIRCUIT_MAGIC;
  relayed.base_.purpose = CIRCUIT_PURPOSE_OR;
  relayed.base_.timestamp_created.tv_sec = T0 + 100;
  relayed.processed_cells = 50;
  relayed.total_cell_waiting_time = 370;
  rep_hist_buffer_stats_add_circ(&relayed.base_, T0 + 200);
  EXPECT_EQ(relayed.processed_cells, 0u);
  EXPECT_EQ(relayed.total_cell_waiting_time, 0u);
  // Nothing processed, no time measured, or built here: no record.
  rep_hist_buffer_stats_add_circ(&relayed.base_, T0 + 300);
  // There are cells to report again, so that in the next call the lifetime of zero, from T0 + 100
  // to T0 + 100, is what rules the circuit out. In the call after it the lifetime is fine and the
  // purpose decides.
  relayed.processed_cells = 5;
  rep_hist_buffer_stats_add_circ(&relayed.base_, T0 + 100);
  relayed.base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  rep_hist_buffer_stats_add_circ(&relayed.base_, T0 + 300);

  static int open_circuits_recorded;
  open_circuits_recorded = 0;
  rephist_hooks()->buffer_stats_add_open_circuits = [](time_t) { ++open_circuits_recorded; };
  // Before the day is over the circuits still open are left alone. They are recorded when the
  // write is due, ahead of the text, so that long-lived circuits are counted as well.
  EXPECT_EQ(rep_hist_buffer_stats_write(T0 + 86399), T0 + 86400);
  EXPECT_EQ(open_circuits_recorded, 0);
  EXPECT_EQ(rep_hist_buffer_stats_write(T0 + 86400), T0 + 2 * 86400);
  EXPECT_EQ(open_circuits_recorded, 1);
  // Sorted by processed cells, 100, 50 and 10, the three circuits land in deciles 0, 3 and 6, that
  // is 0, 10 / 3 and 20 / 3 rounded down. The middle one waited 370 / 50 = 7.4 ms per cell, shown
  // as 7, and its mean queue is too short to show in two decimals.
  EXPECT_EQ(file("buffer-stats"),
            "cell-stats-end 2026-01-02 00:00:00 (86400 s)\n"
            "cell-processed-cells 100,0,0,50,0,0,10,0,0,0\n"
            "cell-queued-cells 1.50,0.00,0.00,0.00,0.00,0.00,3.00,0.00,0.00,0.00\n"
            "cell-time-in-queue 20,0,0,7,0,0,100,0,0,0\n"
            "cell-circuits-per-decile 1\n");
  EXPECT_EQ(take(rep_hist_format_buffer_stats(T0 + 86400)),
            "cell-stats-end 2026-01-02 00:00:00 (0 s)\n"
            "cell-processed-cells 0,0,0,0,0,0,0,0,0,0\n"
            "cell-queued-cells 0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00\n"
            "cell-time-in-queue 0,0,0,0,0,0,0,0,0,0\n"
            "cell-circuits-per-decile 0\n");
}

TEST_F(RelayStats, OnionServiceCountsAreBinnedWithLaplaceNoise)
{
  rep_hist_seen_new_rp_cell();  // no record yet: not counted
  EXPECT_EQ(rep_hist_hs_stats_write(T0), 0);
  rep_hist_hs_stats_init(T0);
  for (int i = 0; i < 1000; ++i)
    rep_hist_seen_new_rp_cell();
  // One key comes twice and is counted once, leaving three onions.
  for (const char *key : {"AAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBB", "AAAAAAAAAAAAAAAAAAAA",
                          "CCCCCCCCCCCCCCCCCCCC"})
    rep_hist_stored_maybe_new_hs(key);
  // With u = 0.75 the noise is +b ln 2, b = delta_f / 0.3, truncated:
  // 1024 + 4731 cells (1000 in bins of 1024) and 8 + 18 onions (3 in bins
  // of 8).
  rep_hist_set_uniform_source([] { return 0.75; });
  EXPECT_EQ(rep_hist_hs_stats_write(T0 + 86400), T0 + 2 * 86400);
  EXPECT_EQ(file("hidserv-stats"),
            "hidserv-stats-end 2026-01-02 00:00:00 (86400 s)\n"
            "hidserv-rend-relayed-cells 5755 delta_f=2048 epsilon=0.30 bin_size=1024\n"
            "hidserv-dir-onions-seen 26 delta_f=8 epsilon=0.30 bin_size=8\n");
  // A day of nothing is noise alone: u = 0.1 gives b ln 0.2.
  rep_hist_set_uniform_source([] { return 0.1; });
  EXPECT_EQ(rep_hist_hs_stats_write(T0 + 2 * 86400), T0 + 3 * 86400);
  // Counts of 0 stay 0 when binned, and a negative sum is published as it is. With b = 2048 / 0.3
  // the noise is -10987.1, and with b = 8 / 0.3 it is -42.9; both are cut towards zero.
  EXPECT_EQ(file("hidserv-stats"),
            "hidserv-stats-end 2026-01-03 00:00:00 (86400 s)\n"
            "hidserv-rend-relayed-cells -10987 delta_f=2048 epsilon=0.30 bin_size=1024\n"
            "hidserv-dir-onions-seen -42 delta_f=8 epsilon=0.30 bin_size=8\n");
  // Stopped, the record still counts, into the next start.
  rep_hist_hs_stats_term();
  EXPECT_EQ(rep_hist_hs_stats_write(T0 + 4 * 86400), 0);
  rep_hist_seen_new_rp_cell();
  // Starting again does not clear a record that already exists, so the one cell noted while
  // stopped is still there and fills a bin of 1024.
  rep_hist_hs_stats_init(T0 + 4 * 86400);
  rep_hist_set_uniform_source([] { return 0.5; });  // no noise
  EXPECT_EQ(rep_hist_hs_stats_write(T0 + 5 * 86400), T0 + 6 * 86400);
  EXPECT_NE(file("hidserv-stats").find("hidserv-rend-relayed-cells 1024 "), std::string::npos);
}

TEST_F(RelayStats, ServedDescriptorLinesAreAppendedOnceWritable)
{
  const std::string data = dir_.path("data");
  // These statistics append to a file below the data directory itself and do not pass through the
  // write hook. The directories are made by hand because the hook that would check or create them
  // is a stub.
  get_options_mutable()->DataDirectory = zub_strdup(data.c_str());
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((data + "/stats").c_str(), 0700), 0);
  rep_hist_note_desc_served("AAAAAAAAAAAAAAAAAAAA");  // off: not counted
  EXPECT_EQ(rep_hist_desc_stats_write(T0), 0);
  rep_hist_desc_stats_init(T0);
  {
    LogCapture logs(LOG_WARN);
    // The second start is refused with a warning and the first stays in force: the write is due at
    // T0 + 86400 below, not 5 s later.
    rep_hist_desc_stats_init(T0 + 5);
    EXPECT_TRUE(logs.contains("Called rep_hist_desc_stats_init() when desc stats were already "
                              "initialized. This is probably harmless."));
  }
  // Served 5, 1, 3 and 2 times.
  const struct {
    const char *digest;
    int times;
  } served[] = {{"AAAAAAAAAAAAAAAAAAAA", 5}, {"BBBBBBBBBBBBBBBBBBBB", 1},
                {"CCCCCCCCCCCCCCCCCCCC", 3}, {"DDDDDDDDDDDDDDDDDDDD", 2}};
  for (const auto &s : served)
    for (int i = 0; i < s.times; ++i)
      rep_hist_note_desc_served(s.digest);
  EXPECT_EQ(rep_hist_desc_stats_write(T0 + 86399), T0 + 86400);
  // Without a usable "stats" directory the day goes on.
  static bool usable;
  usable = false;
  rephist_hooks()->check_or_create_data_subdir = [](const char *) { return usable ? 0 : -1; };
  // The failed attempt returns the same due time and keeps the counts, so the next call tries
  // again with nothing lost.
  EXPECT_EQ(rep_hist_desc_stats_write(T0 + 86400), T0 + 86400);
  usable = true;
  // The line covers all 86500 s since the start, and the next day is counted from this write, not
  // from the time it was first due.
  EXPECT_EQ(rep_hist_desc_stats_write(T0 + 86500), T0 + 86500 + 86400);
  EXPECT_EQ(rep_hist_desc_stats_write(T0 + 86500 + 86400), T0 + 86500 + 2 * 86400);
  std::ifstream in(data + "/stats/served-desc-stats");
  std::stringstream text;
  text << in.rdbuf();
  // The counts in order are 1, 2, 3, 5: total 11, lower quartile 1, median 2, upper quartile 3.
  // The second line comes from a day without any descriptor and shows zeros throughout.
  EXPECT_EQ(text.str(),
            "served-descs-stats-end 2026-01-02 00:01:40 (86500 s) total=11 unique=4 max=5 q3=3 "
            "md=2 q1=1 min=1\n"
            "served-descs-stats-end 2026-01-03 00:01:40 (86400 s) total=0 unique=0 max=0 q3=0 "
            "md=0 q1=0 min=0\n");
}

TEST_F(RelayStats, PaddingCountsArePublishedInBinsOnceCellsWereWritten)
{
  rep_hist_padding_count_read(PADDING_TYPE_TOTAL);
  rep_hist_prep_published_padding_counts(T0);
  char *line = rep_hist_get_padding_count_lines();
  EXPECT_EQ(line, nullptr);  // nothing written
  zub_free(line);

  rep_hist_reset_padding_counts();
  for (int i = 0; i < 10000; ++i)
    rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  // Cell 10001 is one more than a bin holds and lifts write-total to 20000. The single reads that
  // follow become 10000 each, while a count of 0 stays 0.
  rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  for (padding_type_t t : {PADDING_TYPE_CELL, PADDING_TYPE_ENABLED_TOTAL, PADDING_TYPE_ENABLED_CELL,
                           PADDING_TYPE_DROP, PADDING_TYPE_TOTAL})
    rep_hist_padding_count_read(t);
  rep_hist_padding_count_timers(7);
  // Lower than the 7 before it: the largest number seen is kept, not the latest.
  rep_hist_padding_count_timers(3);
  rep_hist_prep_published_padding_counts(T0 + 86400);
  EXPECT_EQ(take(rep_hist_get_padding_count_lines()),
            "padding-counts 2026-01-02 00:00:00 (86400 s) bin-size=10000 write-drop=0 "
            "write-pad=0 write-total=20000 read-drop=10000 read-pad=10000 read-total=10000 "
            "enabled-read-pad=10000 enabled-read-total=10000 enabled-write-pad=0 "
            "enabled-write-total=0 max-chanpad-timers=7\n");
  // A reset starts the day's counts; the published line stays.
  rep_hist_reset_padding_counts();
  EXPECT_EQ(rep_hist_get_max_padding_timers(), 0u);
  EXPECT_NE(take(rep_hist_get_padding_count_lines()), "(none)");
}

}  // namespace
