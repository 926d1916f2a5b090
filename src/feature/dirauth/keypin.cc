#include "feature/dirauth/keypin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
int keypin_journal_fd = -1;
}  // namespace

int keypin_load_journal(const char *fname)
{
  // Its entries are read once the authority's pinning exists; until then
  // only a journal that is there but unreadable is a failure.
  const int fd = open(fname, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? 0 : -1;
  close(fd);
  return 0;
}

int keypin_open_journal(const char *fname)
{
  const int fd = open(fname, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  keypin_close_journal();
  keypin_journal_fd = fd;
  return 0;
}

void keypin_close_journal(void)
{
  if (keypin_journal_fd >= 0)
    close(keypin_journal_fd);
  keypin_journal_fd = -1;
}
