#include "lib/fs/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

zub_mmap_t *zub_mmap_file(const char *filename)
{
  zub_require(filename);
  const int fd = zub_open_cloexec(filename, O_RDONLY, 0);
  if (fd < 0) {
    const int saved = errno;
    log_fn(saved == ENOENT ? LOG_INFO : LOG_WARN, LD_FS, "Could not open \"%s\" for mmap(): %s",
           filename, strerror(saved));
    errno = saved;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) < 0) {
    const int saved = errno;
    log_warn(LD_FS, "Couldn't fstat opened descriptor for \"%s\" during mmap: %s", filename,
             strerror(saved));
    close(fd);
    errno = saved;
    return nullptr;
  }
  if (st.st_size < 0 || uint64_t(st.st_size) > SIZE_T_CEILING) {
    log_warn(LD_FS, "File \"%s\" is too large. Ignoring.", filename);
    close(fd);
    errno = EFBIG;
    return nullptr;
  }
  const size_t size = size_t(st.st_size);
  if (size == 0) {
    log_info(LD_FS, "File \"%s\" is empty. Ignoring.", filename);
    close(fd);
    errno = ERANGE;
    return nullptr;
  }
  void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int saved = errno;
  close(fd);
  if (data == MAP_FAILED) {
    log_warn(LD_FS, "Could not mmap file \"%s\": %s", filename, strerror(saved));
    errno = saved;
    return nullptr;
  }
  auto *res = static_cast<zub_mmap_t *>(zub_malloc_zero(sizeof(zub_mmap_t)));
  res->data = static_cast<const char *>(data);
  res->size = size;
  res->mapping_size = size;
  return res;
}

int zub_munmap_file(zub_mmap_t *handle)
{
  if (!handle)
    return 0;
  if (munmap(const_cast<char *>(handle->data), handle->mapping_size) < 0) {
    log_warn(LD_FS, "Failed to munmap() in zub_munmap_file(): %s", strerror(errno));
    return -1;
  }
  zub_free(handle);
  return 0;
}
