// A small program the process tests start as a child: each mode shows one
// thing about how it was started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  return 100;
}
