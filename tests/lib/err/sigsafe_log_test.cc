#include "lib/err/sigsafe_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/err/backtrace.h"
#include "lib/err/raw_assert.h"
#include "lib/err/sigsafe_log_internal.h"

namespace {

const std::string SEPARATOR =
    "\n============================================================ T=";

// Points the error descriptors at pipes for the life of the fixture.
class ErrFds : public testing::Test {
 protected:
  static constexpr int N = 2;
  int pipes[N][2];

  void SetUp() override
  {
    int fds[N];
    for (int i = 0; i < N; ++i) {
      ASSERT_EQ(pipe2(pipes[i], O_NONBLOCK | O_CLOEXEC), 0);
      fds[i] = pipes[i][1];
    }
    zub_log_set_sigsafe_err_fds(fds, 1);
  }
  void TearDown() override
  {
    zub_log_reset_sigsafe_err_fds();
    zub_log_sigsafe_err_set_granularity(1000);
    zub_log_sigsafe_set_time_fn_for_testing(nullptr);
    for (auto &p : pipes) {
      close(p[0]);
      close(p[1]);
    }
  }
  void use_both()
  {
    const int fds[N] = {pipes[0][1], pipes[1][1]};
    zub_log_set_sigsafe_err_fds(fds, N);
  }
  std::string drain(int i = 0)
  {
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = read(pipes[i][0], buf, sizeof(buf))) > 0)
      out.append(buf, size_t(r));
    return out;
  }
};

time_t fixed_now;
time_t fixed_time(void)
{
  return fixed_now;
}

}  // namespace

TEST(SigsafeFormat, Numbers)
{
  struct Case {
    bool hex;
    uint64_t x;
    int buf_len;
    const char *text;  // null: nothing written, 0 returned
  };
  const Case cases[] = {
      {true, 255, 3, "FF"},
      {true, 255, 2, nullptr},
      {true, 0, 2, "0"},
      {true, 0, 1, nullptr},
      {true, 0xABCDEF0123456789ull, 17, "ABCDEF0123456789"},
      {true, UINT64_MAX, 17, "FFFFFFFFFFFFFFFF"},
      {true, UINT64_MAX, 16, nullptr},
      {false, 0, 2, "0"},
      {false, 9, 2, "9"},
      {false, 10, 2, nullptr},
      {false, 10, 3, "10"},
      {false, 1001, 16, "1001"},
      {false, UINT64_MAX, 21, "18446744073709551615"},
      {false, UINT64_MAX, 20, nullptr},
      {false, 5, 0, nullptr},
      {false, 5, -1, nullptr},
  };
  for (const Case &c : cases) {
    char buf[32];
    memset(buf, 'x', sizeof(buf));
    const int n = c.hex ? format_hex_number_sigsafe(c.x, buf, c.buf_len)
                        : format_dec_number_sigsafe(c.x, buf, c.buf_len);
    SCOPED_TRACE(testing::Message() << c.x << (c.hex ? " hex" : " dec") << " len " << c.buf_len);
    if (c.text) {
      EXPECT_EQ(n, int(strlen(c.text)));
      EXPECT_STREQ(buf, c.text);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(buf[0], 'x');
    }
  }
  EXPECT_EQ(format_dec_number_sigsafe(5, nullptr, 10), 0);
  EXPECT_EQ(format_hex_number_sigsafe(5, nullptr, 10), 0);
}

TEST_F(ErrFds, StampedOutputToEveryDescriptor)
{
  use_both();
  fixed_now = 1001;
  zub_log_sigsafe_set_time_fn_for_testing(fixed_time);
  zub_log_err_sigsafe("one", "two", "", "three\n", nullptr);
  const std::string expected = SEPARATOR + " 1001\nonetwothree\n";
  EXPECT_EQ(drain(0), expected);
  EXPECT_EQ(drain(1), expected);

  // An absent first string writes nothing, not even the separator.
  zub_log_err_sigsafe(nullptr, "x", nullptr);
  EXPECT_EQ(drain(0), "");
}

TEST_F(ErrFds, StampGranularity)
{
  struct Case {
    int granularity_ms;
    time_t now;
    const char *stamp;
  };
  const Case cases[] = {
      {1000, 1001, " 1001"}, {1999, 1001, " 1001"}, {2000, 1001, " 1000"},
      {5000, 1001, " 1000"}, {5000, 1004, " 1000"}, {5000, 1005, " 1005"},
      {1000, 0, " 0"},       {1000, -7, "-7"},      {60000, 3599, " 3540"},
  };
  zub_log_sigsafe_set_time_fn_for_testing(fixed_time);
  for (const Case &c : cases) {
    zub_log_sigsafe_err_set_granularity(c.granularity_ms);
    fixed_now = c.now;
    zub_log_err_sigsafe("m", nullptr);
    EXPECT_EQ(drain(), SEPARATOR + c.stamp + "\nm") << c.granularity_ms << " " << c.now;
  }
}

TEST_F(ErrFds, WriteReportsShortOrFailedWrites)
{
  EXPECT_EQ(zub_log_err_sigsafe_write("abc"), 0);
  EXPECT_EQ(drain(), "abc");
  // A descriptor that refuses the write marks the result, and the others
  // still get the text.
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  close(closed[1]);
  const int fds[] = {closed[1], pipes[0][1]};
  zub_log_set_sigsafe_err_fds(fds, 2);
  EXPECT_EQ(zub_log_err_sigsafe_write("def"), -1);
  EXPECT_EQ(drain(), "def");
}

TEST_F(ErrFds, TableKeepsAtMostEight)
{
  const int ten[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  zub_log_set_sigsafe_err_fds(ten, 10);
  const int *got;
  ASSERT_EQ(zub_log_get_sigsafe_err_fds(&got), ZUB_MAX_SIGSAFE_FDS);
  for (int i = 0; i < ZUB_MAX_SIGSAFE_FDS; ++i)
    EXPECT_EQ(got[i], ten[i]);
  // Re-installing the table from itself keeps it.
  zub_log_set_sigsafe_err_fds(got, 3);
  ASSERT_EQ(zub_log_get_sigsafe_err_fds(&got), 3);
  EXPECT_EQ(got[2], 12);
  zub_log_set_sigsafe_err_fds(nullptr, 0);
  EXPECT_EQ(zub_log_get_sigsafe_err_fds(&got), 0);
  zub_log_reset_sigsafe_err_fds();
  ASSERT_EQ(zub_log_get_sigsafe_err_fds(&got), 1);
  EXPECT_EQ(got[0], STDERR_FILENO);
}

TEST_F(ErrFds, RawAssertionReport)
{
  zub_raw_assertion_failed_msg_("src/lib/malloc/malloc.cc", 42, "0",
                                "Out of memory on malloc(). Dying.");
  const std::string out = drain();
  // Separator, location and expression, the message, then one line per frame.
  EXPECT_THAT(out, testing::MatchesRegex(
      "\n={60} T=[ -][0-9]+\n"
      "INTERNAL ERROR: Raw assertion failed at src/lib/malloc/malloc.cc:42: 0\n"
      "Out of memory on malloc\\(\\)\\. Dying\\.\n"
      "([^\n]*\\[0x[0-9a-f]+\\]\n)+"));

  zub_raw_assertion_failed_msg_("a.cc", 7, "x != 0", nullptr);
  const std::string bare = drain();
  const std::string head = "INTERNAL ERROR: Raw assertion failed at a.cc:7: x != 0\n";
  const size_t at = bare.find(head);
  ASSERT_NE(at, std::string::npos) << bare;
  EXPECT_NE(bare.find("[0x", at + head.size()), std::string::npos);
}

TEST(RawAssertDeath, MacrosAbortWithTheReport)
{
  EXPECT_DEATH(zub_raw_require(1 + 1 == 3),
               "\n={60} T=[ -][0-9]+\nINTERNAL ERROR: Raw assertion failed at "
               "tests/lib/err/sigsafe_log_test.cc:[0-9]+: 1 \\+ 1 == 3\n");
  EXPECT_DEATH(zub_raw_require_unreached_msg("Error locking a mutex."),
               "failed at tests/lib/err/sigsafe_log_test.cc:[0-9]+: 0\nError locking a mutex.\n");
}
