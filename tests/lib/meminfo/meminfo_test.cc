/*
 * Tests how total memory is parsed from meminfo-style text, how an earlier answer covers a later
 * failure, and what the mallinfo log line contains. The parsing tests write their text to a
 * temporary file and pass its path to the reader.
 */
#include "lib/meminfo/meminfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/log/log.h"
#include "support/log_capture.h"
#include "lib/meminfo/meminfo_internal.h"

namespace {

// The remembered total outlives a single test, so it is cleared on both sides of each one.
class MemInfo : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/zub-meminfo-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp has replaced the X's in tmpl by now, so this is the real file name.
    path_ = tmpl;
    meminfo_clear_cache();
  }
  void TearDown() override
  {
    unlink(path_.c_str());
    meminfo_clear_cache();
  }
  void set_text(const std::string &text)
  {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // reader opens it.
    std::ofstream(path_, std::ios::trunc) << text;
  }
  std::string path_;
};

}  // namespace

TEST_F(MemInfo, TotalFromText)
{
  struct Case {
    const char *text;
    int result;
    size_t total;
  };
  const Case cases[] = {
      {"MemTotal:       8 kB\nMemFree:  4 kB\n", 0, 8192},
      {"MemTotal:16318412 kB\n", 0, size_t(16318412) * 1024},
      {"MemFree:        100 kB\nMemTotal:      2048 kB\nSwapTotal: 1 kB\n", 0, 2048 * 1024},
      {"MemFree:        100 kB\n", -1, 0},
      {"MemTotal:       0 kB\n", -1, 0},
      {"MemTotal:       lots kB\n", -1, 0},
      {"MemTotal: 99999999999999999999 kB\n", -1, 0},
      {"", -1, 0},
  };
  for (const Case &c : cases) {
    // Without this, a failing row would return 0 with the total of an earlier row.
    meminfo_clear_cache();
    set_text(c.text);
    // No row expects 77, so a failure must actively set the total to 0.
    size_t total = 77;
    EXPECT_EQ(get_total_system_memory_from_file(path_.c_str(), &total), c.result) << c.text;
    EXPECT_EQ(total, c.total) << c.text;
  }
}

TEST_F(MemInfo, EarlierAnswerStandsIn)
{
  size_t total = 77;
  EXPECT_EQ(get_total_system_memory_from_file("/nonexistent/meminfo", &total), -1);
  EXPECT_EQ(total, 0u);
  set_text("MemTotal:       8 kB\n");
  ASSERT_EQ(get_total_system_memory_from_file(path_.c_str(), &total), 0);
  // The unreadable path now succeeds with the remembered 8 * 1024 = 8192, while a later readable
  // file still takes precedence.
  EXPECT_EQ(get_total_system_memory_from_file("/nonexistent/meminfo", &total), 0);
  EXPECT_EQ(total, 8192u);
  set_text("MemTotal:       16 kB\n");
  ASSERT_EQ(get_total_system_memory_from_file(path_.c_str(), &total), 0);
  EXPECT_EQ(total, 16384u);
}

TEST_F(MemInfo, SystemAnswersAndMallinfoLogs)
{
  size_t total = 0;
  ASSERT_EQ(get_total_system_memory(&total), 0);
  EXPECT_GT(total, size_t(1) << 20);
  LogCapture log(LOG_INFO);
  zub_log_mallinfo(LOG_INFO);
  ASSERT_EQ(log.messages().size(), 1u);
  // The domain is a bit mask, so other bits may be set too.
  EXPECT_EQ(log.messages()[0].domain & LD_MM, LD_MM);
  EXPECT_TRUE(log.contains("mallinfo() said: arena="));
  EXPECT_TRUE(log.contains(", keepcost="));
}
