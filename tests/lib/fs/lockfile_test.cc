/*
 * Has a child process take the lock and hold it while the parent tries for it and fails, then lets
 * the child exit and takes the lock itself. Two pipes keep the processes in step.
 */
#include "lib/fs/lockfile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/fs/fs_test_util.h"

TEST(LockFile, HeldByAnotherProcess)
{
  TempDir tmp;
  const std::string lock = tmp.path("lock");
  int ready[2], done[2];
  // One pipe reports that the child has tried for the lock; the other keeps it alive until the
  // parent has been turned away.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int locked_out = 0;
    zub_lockfile_t *lf = zub_lockfile_lock(lock.c_str(), 0, &locked_out);
    const char ok = lf ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1)
      _exit(2);
    char c;
    if (read(done[0], &c, 1) < 0)
      _exit(2);
    // The child never unlocks, so the parent's later success shows that the lock ends with its
    // holder.
    _exit(lf ? 0 : 1);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  int locked_out = 0;
  zub_lockfile_t *lf = nullptr;
  const std::string log = logged_while([&] { lf = zub_lockfile_lock(lock.c_str(), 0, &locked_out); });
  EXPECT_EQ(lf, nullptr);
  EXPECT_EQ(locked_out, 1);
  EXPECT_EQ(log, "");  // being locked out is not worth a warning

  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  lf = zub_lockfile_lock(lock.c_str(), 0, &locked_out);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(locked_out, 0);
  EXPECT_EQ(mode_of(lock) & 077, 0);
  zub_lockfile_unlock(lf);
  // Unlocking leaves the file in place.
  EXPECT_TRUE(exists(lock));
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    close(fd);

  const std::string bad = tmp.path("no/such");
  const std::string log2 = logged_while([&] { EXPECT_EQ(zub_lockfile_lock(bad.c_str(), 1, &locked_out), nullptr); });
  // An open failure is not a lockout, so the flag stays 0 and a warning is logged.
  EXPECT_EQ(locked_out, 0);
  EXPECT_NE(log2.find("Couldn't open \"" + bad + "\" for locking: "), std::string::npos) << log2;
}
