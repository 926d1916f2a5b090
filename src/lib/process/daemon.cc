#include "lib/process/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/thread/threads.h"

namespace {

int start_daemon_called = 0;
int finish_daemon_called = 0;
// Read end, write end of the confirmation pipe.
int daemon_filedes[2] = {-1, -1};

// The starting process: wait for the daemon's verdict and leave with it.
// Only _exit: this copy of the program must not run exit handlers that
// belong to the daemon.
[[noreturn]] void wait_for_confirmation()
{
  close(daemon_filedes[1]);
  bool ok = false;
  char c;
  for (;;) {
    const ssize_t r = read(daemon_filedes[0], &c, 1);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    if (c == '.')
      ok = true;
  }
  fflush(stdout);
  _exit(ok ? 0 : 1);
}

}  // namespace

bool start_daemon_has_been_called(void)
{
  return start_daemon_called != 0;
}

int start_daemon(void)
{
  if (start_daemon_called)
    return 0;
  start_daemon_called = 1;

  if (pipe2(daemon_filedes, O_CLOEXEC) < 0) {
    log_err(LD_GENERAL, "pipe failed; exiting. Error was %s", strerror(errno));
    exit(1);
  }
  // Nothing buffered may be written twice by the copies made below.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    log_err(LD_GENERAL, "fork failed. Exiting.");
    exit(1);
  }
  if (pid != 0)
    wait_for_confirmation();

  close(daemon_filedes[0]);
  daemon_filedes[0] = -1;
  (void)setsid();
  // The session leader leaves, so the daemon can never regain a terminal.
  if (fork() != 0)
    _exit(0);
  set_main_thread();
  return 1;
}

int finish_daemon(const char *desired_cwd)
{
  if (finish_daemon_called)
    return 0;
  if (!start_daemon_called)
    start_daemon();
  finish_daemon_called = 1;

  if (!desired_cwd)
    desired_cwd = "/";
  if (chdir(desired_cwd) < 0) {
    log_err(LD_GENERAL, "chdir to \"%s\" failed. Exiting.", desired_cwd);
    exit(1);
  }
  const int nullfd = zub_open_cloexec("/dev/null", O_RDWR, 0);
  if (nullfd < 0) {
    log_err(LD_GENERAL, "/dev/null can't be opened. Exiting.");
    exit(1);
  }
  if (dup2(nullfd, 0) < 0 || dup2(nullfd, 1) < 0 || dup2(nullfd, 2) < 0) {
    log_err(LD_GENERAL, "dup2 failed. Exiting.");
    exit(1);
  }
  if (nullfd > 2)
    close(nullfd);
  if (write(daemon_filedes[1], ".", 1) != 1) {
    log_err(LD_GENERAL, "write failed. Exiting.");
    exit(1);
  }
  close(daemon_filedes[1]);
  daemon_filedes[1] = -1;
  return 0;
}
