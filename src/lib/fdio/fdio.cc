#include "lib/fdio/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/err/raw_assert.h"
#include "lib/malloc/malloc.h"

off_t zub_fd_getpos(int fd)
{
  return lseek(fd, 0, SEEK_CUR);
}

int zub_fd_seekend(int fd)
{
  return lseek(fd, 0, SEEK_END) < 0 ? -1 : 0;
}

int zub_fd_setpos(int fd, off_t pos)
{
  return lseek(fd, pos, SEEK_SET) < 0 ? -1 : 0;
}

int zub_ftruncate(int fd)
{
  if (zub_fd_setpos(fd, 0) < 0)
    return -1;
  return ftruncate(fd, 0) < 0 ? -1 : 0;
}

int write_all_to_fd_minimal(int fd, const char *buf, size_t count)
{
  zub_raw_require(count < SSIZE_MAX);
  size_t written = 0;
  while (written != count) {
    const ssize_t r = write(fd, buf + written, count - written);
    if (r < 0)
      return -1;
    written += size_t(r);
  }
  return 0;
}

ssize_t zub_read_all_with(int fd, char *buf, size_t count, ssize_t (*io)(int, void *, size_t))
{
  if (count > SIZE_T_CEILING) {
    errno = EINVAL;
    return -1;
  }
  size_t numread = 0;
  while (numread < count) {
    const ssize_t r = io(fd, buf + numread, count - numread);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (r == 0)
      break;
    numread += size_t(r);
  }
  return ssize_t(numread);
}

ssize_t zub_write_all_with(int fd, const char *buf, size_t count,
                           ssize_t (*io)(int, const void *, size_t))
{
  zub_raw_require(count < SSIZE_MAX);
  size_t written = 0;
  while (written < count) {
    const ssize_t r = io(fd, buf + written, count - written);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    written += size_t(r);
  }
  return ssize_t(count);
}
