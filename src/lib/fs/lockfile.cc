#include "lib/fs/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

zub_lockfile_t *zub_lockfile_lock(const char *filename, int blocking, int *locked_out)
{
  zub_require(filename);
  zub_require(locked_out);
  *locked_out = 0;
  log_info(LD_FS, "Locking \"%s\"", filename);
  const int fd = zub_open_cloexec(filename, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    log_warn(LD_FS, "Couldn't open \"%s\" for locking: %s", filename, strerror(errno));
    return nullptr;
  }
  if (flock(fd, LOCK_EX | (blocking ? 0 : LOCK_NB)) < 0) {
    if (errno == EWOULDBLOCK)
      *locked_out = 1;
    else
      log_warn(LD_FS, "Couldn't lock \"%s\": %s", filename, strerror(errno));
    close(fd);
    return nullptr;
  }
  auto *result = static_cast<zub_lockfile_t *>(zub_malloc(sizeof(zub_lockfile_t)));
  result->filename = zub_strdup(filename);
  result->fd = fd;
  return result;
}

void zub_lockfile_unlock(zub_lockfile_t *lockfile)
{
  zub_require(lockfile);
  log_info(LD_FS, "Unlocking \"%s\"", lockfile->filename);
  if (flock(lockfile->fd, LOCK_UN) < 0)
    log_warn(LD_FS, "Error unlocking \"%s\": %s", lockfile->filename, strerror(errno));
  close(lockfile->fd);
  zub_free(lockfile->filename);
  zub_free(lockfile);
}
