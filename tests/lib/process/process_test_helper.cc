// A small program the process tests start as a child: each mode shows one
// thing about how it was started.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/process/daemon.h"

extern char **environ;

namespace {

int list_descriptors()
{
  const long max = sysconf(_SC_OPEN_MAX);
  bool first = true;
  for (int fd = 0; fd < (max > 0 ? max : 1024); ++fd) {
    if (fcntl(fd, F_GETFD) < 0)
      continue;
    printf(first ? "%d" : " %d", fd);
    first = false;
  }
  printf("\n");
  return 0;
}

int print_environment()
{
  for (char **e = environ; *e; ++e)
    printf("%s\n", *e);
  return 0;
}

// Writes a first part, waits for one byte on standard input, then writes
// the rest: the parent's read has to wait in between.
int write_in_two_parts()
{
  if (write(1, "first ", 6) != 6)
    return 1;
  char c;
  if (read(0, &c, 1) != 1)
    return 1;
  if (write(1, "second", 6) != 6)
    return 1;
  return 0;
}

int wait_for_stdin()
{
  char c;
  return read(0, &c, 1) == 1 ? 0 : 1;
}

// Writes `text` to dir/name through a temporary file, so that a reader sees
// all of it or nothing.
void write_report(const char *dir, const char *name, const std::string &text)
{
  const std::string path = std::string(dir) + "/" + name;
  const std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f)
    _exit(90);
  fputs(text.c_str(), f);
  if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
    _exit(91);
}

// "pid session cwd stdout" of the calling process.
std::string describe_self()
{
  char cwd[PATH_MAX] = "?";
  char out[PATH_MAX] = "?";
  if (!getcwd(cwd, sizeof(cwd)))
    strcpy(cwd, "?");
  const ssize_t n = readlink("/proc/self/fd/1", out, sizeof(out) - 1);
  out[n > 0 ? n : 1] = '\0';
  return std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " + cwd + " " + out;
}

// Start-up that succeeds: the launcher must exit 0.
int daemon_confirms(const char *dir)
{
  if (start_daemon() != 1 || start_daemon() != 0 || !start_daemon_has_been_called())
    _exit(92);
  finish_daemon(dir);
  write_report(dir, "daemon", describe_self());
  return 0;
}

// Start-up that fails before confirming: the launcher must exit 1.
int daemon_dies(void)
{
  if (start_daemon() != 1)
    _exit(92);
  _exit(3);
}

// finish_daemon alone detaches first.
int daemon_finish_only(const char *dir)
{
  finish_daemon(dir);
  if (finish_daemon(dir) != 0 || !start_daemon_has_been_called())
    _exit(92);
  write_report(dir, "daemon", describe_self());
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
    return 100;
  const char *mode = argv[1];
  if (!strcmp(mode, "fds"))
    return list_descriptors();
  if (!strcmp(mode, "env"))
    return print_environment();
  if (!strcmp(mode, "exit") && argc > 2)
    return atoi(argv[2]);
  if (!strcmp(mode, "two-parts"))
    return write_in_two_parts();
  if (!strcmp(mode, "wait-stdin"))
    return wait_for_stdin();
  if (!strcmp(mode, "daemon-confirm") && argc > 2)
    return daemon_confirms(argv[2]);
  if (!strcmp(mode, "daemon-die"))
    return daemon_dies();
  if (!strcmp(mode, "daemon-finish-only") && argc > 2)
    return daemon_finish_only(argv[2]);
  return 100;
}
