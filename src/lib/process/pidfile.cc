#include "lib/process/pidfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/fs/files.h"
#include "lib/log/log.h"

int write_pidfile(const char *filename)
{
  FILE *f = zub_fopen_cloexec(filename, "w");
  if (!f) {
    log_warn(LD_FS, "Unable to open \"%s\" for writing: %s", filename, strerror(errno));
    return -1;
  }
  int r = 0;
  if (fprintf(f, "%d\n", static_cast<int>(getpid())) < 0)
    r = -1;
  if (fclose(f) != 0)
    r = -1;
  return r;
}
