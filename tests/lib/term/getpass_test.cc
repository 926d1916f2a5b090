#include "lib/term/getpass.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the child reports back: the result, the text read, and whether echo
// was on again after the call.
struct ChildReport {
  ssize_t result;
  char text[64];
  int echo_after;
};

// Reads from the terminal's master side until `want` appears, the child
// closes it, or nothing comes for a long while.
bool read_until(int master, std::string *seen, const std::string &want)
{
  while (want.empty() || seen->find(want) == std::string::npos) {
    struct pollfd pfd = {master, POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0)
      return false;
    char buf[256];
    const ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0)
      return want.empty();  // EIO once the child has gone
    seen->append(buf, size_t(n));
  }
  return true;
}

}  // namespace

TEST(GetPass, ReadsWithoutEchoFromTheTerminal)
{
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  int report_pipe[2];
  ASSERT_EQ(pipe(report_pipe), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session whose controlling terminal is the slave: that is the
    // terminal the prompt opens.
    close(master);
    if (setsid() < 0)
      _exit(10);
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
      _exit(11);
    ChildReport rep = {};
    rep.result = zub_getpass("Passphrase: ", rep.text, sizeof(rep.text));
    struct termios t;
    rep.echo_after = tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO);
    if (write(report_pipe[1], &rep, sizeof(rep)) != ssize_t(sizeof(rep)))
      _exit(12);
    _exit(0);
  }
  close(report_pipe[1]);

  std::string seen;
  ASSERT_TRUE(read_until(master, &seen, "Passphrase: ")) << seen;
  struct termios t;
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_FALSE(t.c_lflag & ECHO);
  ASSERT_EQ(write(master, "hunter2\n", 8), 8);
  ChildReport rep = {};
  ASSERT_EQ(read(report_pipe[0], &rep, sizeof(rep)), ssize_t(sizeof(rep)));
  read_until(master, &seen, "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(rep.result, 7);
  EXPECT_STREQ(rep.text, "hunter2");
  EXPECT_TRUE(rep.echo_after);
  EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;  // never echoed
  close(master);
  close(report_pipe[0]);
}

TEST(GetPass, BufferMustHoldAtLeastTheTerminator)
{
  char buf[1];
  EXPECT_DEATH((void)zub_getpass("p", buf, 0), "buflen >= 1");
}
