/*
 * Checks user lookups against the system's user database and then shows that earlier answers
 * survive its loss. The second test looks a listed user up in a child process, changes the child's
 * root to an empty directory and repeats the lookup by name and by number. It needs root rights
 * and an ordinary user in the password file, and is skipped otherwise.
 */
#include "lib/fs/userdb.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "lib/fs/fs_test_util.h"
#include "lib/malloc/malloc.h"

TEST(UserDb, LookupsAndHomeDirectory)
{
  const struct passwd *pw = zub_getpwnam("root");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 0u);
  // Copied before the next lookup, which may reuse the record behind pw.
  const std::string home = pw->pw_dir;
  char *h = get_user_homedir("root");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(home, h);
  zub_free(h);
  EXPECT_EQ(zub_getpwuid(0)->pw_uid, 0u);

  const std::string log = logged_while([] { EXPECT_EQ(get_user_homedir("no-such-user-zub"), nullptr); });
  EXPECT_NE(log.find("User \"no-such-user-zub\" not found."), std::string::npos) << log;
  EXPECT_EQ(zub_getpwnam(nullptr), nullptr);
}

namespace {

// A user listed in the password file other than root and nobody, which the
// system may synthesize without any file.
std::string some_listed_user(uid_t *uid_out)
{
  std::istringstream in(slurp("/etc/passwd"));
  std::string line;
  while (std::getline(in, line)) {
    // The number sits between the second and third colon: "daemon:x:1:1:" gives the name daemon
    // and uid 1.
    const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1), c3 = line.find(':', c2 + 1);
    if (c3 == std::string::npos)
      continue;
    const std::string name = line.substr(0, c1);
    if (name == "root" || name == "nobody")
      continue;
    *uid_out = uid_t(std::stoul(line.substr(c2 + 1, c3 - c2 - 1)));
    return name;
  }
  return "";
}

}  // namespace

TEST(UserDb, CacheAnswersAfterTheDatabaseIsGone)
{
  if (getuid() != 0)
    GTEST_SKIP() << "changing root needs root";
  uid_t uid = 0;
  const std::string name = some_listed_user(&uid);
  if (name.empty())
    GTEST_SKIP() << "no ordinary user in /etc/passwd";
  TempDir empty_root;
  // Changing the root cannot be undone simply, so it happens in a child and the test process keeps
  // its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes name the first check that failed.
    if (!zub_getpwnam(name.c_str()))
      _exit(10);
    if (chroot(empty_root.root().c_str()) != 0 || chdir("/") != 0)
      _exit(11);
    // Asks the C library directly, past the cache. If it still finds the user, the checks below
    // would prove nothing.
    if (getpwnam(name.c_str()))
      _exit(12);  // the system database is still reachable: nothing tested
    const struct passwd *pw = zub_getpwnam(name.c_str());
    if (!pw || pw->pw_uid != uid || name != pw->pw_name)
      _exit(13);
    if (zub_getpwnam("no-such-user-zub"))
      _exit(14);
    const struct passwd *by_uid = zub_getpwuid(uid);
    if (!by_uid || name != by_uid->pw_name)
      _exit(15);
    // Leaves at once, without running the exit handlers inherited from the test process.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
