/*
 * Checks the descriptor helpers against a real temporary file that the fixture makes and removes
 * around the test, then against descriptors and counts that must be refused.
 */
#include "lib/fdio/fdio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

class FdioTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/zub-fdio-XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  void TearDown() override
  {
    close(fd_);
    unlink(path_.c_str());
  }
  off_t size() const
  {
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  int fd_ = -1;
  std::string path_;
};

}  // namespace

TEST_F(FdioTest, PositionsAndTruncation)
{
  // Success is 0 here, not the number of bytes written.
  ASSERT_EQ(write_all_to_fd_minimal(fd_, "hello world", 11), 0);
  EXPECT_EQ(zub_fd_getpos(fd_), 11);
  EXPECT_EQ(zub_fd_setpos(fd_, 3), 0);
  EXPECT_EQ(zub_fd_getpos(fd_), 3);
  EXPECT_EQ(zub_fd_seekend(fd_), 0);
  EXPECT_EQ(zub_fd_getpos(fd_), 11);
  // Truncation also rewinds: the offset goes from 11 back to 0, so a later write would leave no
  // hole at the front.
  EXPECT_EQ(zub_ftruncate(fd_), 0);
  EXPECT_EQ(size(), 0);
  EXPECT_EQ(zub_fd_getpos(fd_), 0);
  EXPECT_EQ(zub_fd_setpos(fd_, -1), -1);
}

TEST(Fdio, Failures)
{
  EXPECT_EQ(write_all_to_fd_minimal(-1, "x", 1), -1);
  EXPECT_EQ(zub_fd_seekend(-1), -1);
  EXPECT_EQ(zub_ftruncate(-1), -1);
  // The bound is strict, so SSIZE_MAX itself already trips the assertion.
  EXPECT_DEATH((void)write_all_to_fd_minimal(1, "x", size_t(SSIZE_MAX)), "count < SSIZE_MAX");
}
