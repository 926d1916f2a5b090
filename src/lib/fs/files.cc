#include "lib/fs/files.h"

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/err/raw_assert.h"
#include "lib/fdio/fdio.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

// Keeps errno across clean-up calls that may change it.
class errno_keeper {
 public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

 private:
  int saved_;
};

void open_file_free(open_file_t *f)
{
  zub_free(f->tempname);
  zub_free(f->filename);
  zub_free(f);
}

}  // namespace

int zub_open_cloexec(const char *path, int flags, unsigned mode)
{
  int fd = open(path, flags | O_CLOEXEC, mode_t(mode));
  if (fd >= 0 || errno != EINVAL)
    return fd;
  // A kernel that does not know O_CLOEXEC: set the flag by hand.
  log_debug(LD_FS, "Opening %s with flags %x", path, unsigned(flags));
  fd = open(path, flags, mode_t(mode));
  if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    log_warn(LD_FS, "Couldn't set FD_CLOEXEC: %s", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

FILE *zub_fopen_cloexec(const char *path, const char *mode)
{
  FILE *result = fopen(path, mode);
  if (result && fcntl(fileno(result), F_SETFD, FD_CLOEXEC) == -1) {
    log_warn(LD_FS, "Couldn't set FD_CLOEXEC: %s", strerror(errno));
    fclose(result);
    return nullptr;
  }
  return result;
}

int zub_rename(const char *path_old, const char *path_new)
{
  log_debug(LD_FS, "Renaming %s to %s", path_old, path_new);
  return rename(path_old, path_new);
}

int replace_file(const char *from, const char *to)
{
  return zub_rename(from, to);
}

int touch_file(const char *fname)
{
  return utime(fname, nullptr) == 0 ? 0 : -1;
}

int zub_unlink(const char *path)
{
  return unlink(path);
}

ssize_t write_all_to_fd(int fd, const char *buf, size_t count)
{
  return zub_write_all_with(fd, buf, count, write);
}

ssize_t read_all_from_fd(int fd, char *buf, size_t count)
{
  return zub_read_all_with(fd, buf, count, read);
}

file_status_t file_status(const char *fname)
{
  if (!fname || !*fname)
    return FN_ERROR;
  struct stat st;
  log_debug(LD_FS, "stat()ing %s", fname);
  if (stat(fname, &st) < 0)
    return errno == ENOENT ? FN_NOENT : FN_ERROR;
  // Whole type codes, not single bits: a socket's or a block device's code
  // contains the directory bit.
  if (S_ISDIR(st.st_mode))
    return FN_DIR;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size > 0)
      return FN_FILE;
    return st.st_size == 0 ? FN_EMPTY : FN_ERROR;
  }
  if (S_ISFIFO(st.st_mode))
    return FN_FILE;
  return FN_ERROR;
}

int start_writing_to_file(const char *fname, int open_flags, int mode, open_file_t **data_out)
{
  zub_require(fname);
  zub_require(data_out);
  *data_out = nullptr;

  auto *f = static_cast<open_file_t *>(zub_malloc_zero(sizeof(open_file_t)));
  f->fd = -1;
  f->filename = zub_strdup(fname);
  const char *open_name;
  if (open_flags & O_APPEND) {
    // Appending seeks to the end once, here, instead of using the kernel's
    // append mode.
    open_name = fname;
    f->rename_on_close = 0;
    open_flags &= ~O_APPEND;
  } else {
    zub_asprintf(&f->tempname, "%s.tmp", fname);
    open_name = f->tempname;
    f->rename_on_close = 1;
    // A stale temporary file from a crash is replaced by a new one: reusing
    // it would keep its mode and owner, and follow it if it were a link.
    if (unlink(open_name) < 0 && errno != ENOENT)
      log_debug(LD_FS, "Couldn't remove stale \"%s\": %s", open_name, strerror(errno));
    open_flags |= O_CREAT | O_EXCL | O_TRUNC;
  }

  f->fd = zub_open_cloexec(open_name, open_flags, unsigned(mode));
  if (f->fd < 0) {
    log_warn(LD_FS, "Couldn't open \"%s\" (%s) for writing: %s", open_name, fname,
             strerror(errno));
    open_file_free(f);
    return -1;
  }
  if (!f->rename_on_close && zub_fd_seekend(f->fd) < 0) {
    log_warn(LD_FS, "Couldn't seek to end of file \"%s\": %s", open_name, strerror(errno));
    close(f->fd);
    open_file_free(f);
    return -1;
  }
  *data_out = f;
  return f->fd;
}

FILE *start_writing_to_stdio_file(const char *fname, int open_flags, int mode,
                                  open_file_t **data_out)
{
  if (start_writing_to_file(fname, open_flags, mode, data_out) < 0)
    return nullptr;
  FILE *res = fdopen_file(*data_out);
  if (!res) {
    (void)abort_writing_to_file(*data_out);
    *data_out = nullptr;
  }
  return res;
}

FILE *fdopen_file(open_file_t *file_data)
{
  zub_require(file_data);
  if (file_data->stdio_file)
    return file_data->stdio_file;
  file_data->stdio_file = fdopen(file_data->fd, file_data->binary ? "ab" : "a");
  if (!file_data->stdio_file) {
    log_warn(LD_FS, "Couldn't fdopen \"%s\" [%d]: %s", file_data->filename, file_data->fd,
             strerror(errno));
  }
  return file_data->stdio_file;
}

namespace {

// The data must be on stable storage before the rename makes it the target:
// otherwise a power loss can leave an empty key or state file.
int sync_before_rename(open_file_t *f)
{
  if (f->stdio_file) {
    if (fflush(f->stdio_file) != 0)
      return -1;
    return fsync(fileno(f->stdio_file));
  }
  return fsync(f->fd);
}

int finish_writing_to_file_impl(open_file_t *file_data, int abort_write)
{
  zub_require(file_data && file_data->filename);
  int result = 0;

  if (!abort_write && file_data->rename_on_close && sync_before_rename(file_data) < 0) {
    log_warn(LD_FS, "Error flushing \"%s\": %s", file_data->filename, strerror(errno));
    abort_write = 1;
    result = -1;
  }
  if (file_data->stdio_file) {
    if (fclose(file_data->stdio_file)) {
      log_warn(LD_FS, "Error closing \"%s\": %s", file_data->filename, strerror(errno));
      abort_write = 1;
      result = -1;
    }
  } else if (file_data->fd >= 0) {
    if (close(file_data->fd) < 0) {
      log_warn(LD_FS, "Error flushing \"%s\": %s", file_data->filename, strerror(errno));
      abort_write = 1;
      result = -1;
    }
  }

  if (file_data->rename_on_close) {
    zub_require(file_data->tempname && file_data->filename);
    zub_require(strcmp(file_data->filename, file_data->tempname));
    if (!abort_write && zub_rename(file_data->tempname, file_data->filename) != 0) {
      log_warn(LD_FS, "Error replacing \"%s\": %s", file_data->filename, strerror(errno));
      abort_write = 1;
      result = -1;
    }
    if (abort_write && zub_unlink(file_data->tempname) != 0) {
      log_warn(LD_FS, "Failed to unlink %s: %s", file_data->tempname, strerror(errno));
      result = -1;
    }
  }

  open_file_free(file_data);
  return result;
}

// A write straight to the target failed part-way: take back what went out,
// so that no half record stays at the end of an appended file and no
// half-written new file blocks the next attempt. A target truncated in place
// has lost its old content already; it is left as it is.
void undo_partial_write(open_file_t *file, int open_flags, off_t old_end)
{
  if (open_flags & O_EXCL) {
    // O_EXCL made the file ours alone.
    if (zub_unlink(file->filename) < 0)
      log_warn(LD_FS, "Failed to unlink %s: %s", file->filename, strerror(errno));
  } else if (!(open_flags & O_TRUNC) && old_end >= 0) {
    if (ftruncate(file->fd, old_end) < 0)
      log_warn(LD_FS, "Couldn't truncate \"%s\" back to its old end: %s", file->filename,
               strerror(errno));
  }
}

int write_chunks_to_file_impl(const char *fname, const smartlist_t *chunks, int open_flags)
{
  open_file_t *file = nullptr;
  const int fd = start_writing_to_file(fname, open_flags, 0600, &file);
  if (fd < 0)
    return -1;
  const off_t old_end = file->rename_on_close ? 0 : zub_fd_getpos(fd);
  for (int i = 0; i < smartlist_len(chunks); ++i) {
    const auto *chunk = static_cast<const sized_chunk_t *>(smartlist_get(chunks, i));
    if (write_all_to_fd(fd, chunk->bytes, chunk->len) < 0) {
      log_warn(LD_FS, "Error writing to \"%s\": %s", fname, strerror(errno));
      if (!file->rename_on_close)
        undo_partial_write(file, open_flags, old_end);
      (void)abort_writing_to_file(file);
      return -1;
    }
  }
  return finish_writing_to_file(file);
}

int write_bytes_to_file_impl(const char *fname, const char *str, size_t len, int open_flags)
{
  sized_chunk_t chunk = {str, len};
  smartlist_t *chunks = smartlist_new();
  smartlist_add(chunks, &chunk);
  const int r = write_chunks_to_file_impl(fname, chunks, open_flags);
  smartlist_free(chunks);
  return r;
}

}  // namespace

int finish_writing_to_file(open_file_t *file_data)
{
  return finish_writing_to_file_impl(file_data, 0);
}

int abort_writing_to_file(open_file_t *file_data)
{
  return finish_writing_to_file_impl(file_data, 1);
}

int write_chunks_to_file(const char *fname, const smartlist_t *chunks, int bin, int no_tempfile)
{
  (void)bin;
  int flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (no_tempfile)
    flags |= O_APPEND;
  return write_chunks_to_file_impl(fname, chunks, flags);
}

int write_bytes_to_file(const char *fname, const char *str, size_t len, int bin)
{
  (void)bin;
  return write_bytes_to_file_impl(fname, str, len, O_WRONLY | O_CREAT | O_TRUNC);
}

int write_str_to_file(const char *fname, const char *str, int bin)
{
  return write_bytes_to_file(fname, str, strlen(str), bin);
}

int append_bytes_to_file(const char *fname, const char *str, size_t len, int bin)
{
  (void)bin;
  return write_bytes_to_file_impl(fname, str, len, O_WRONLY | O_CREAT | O_APPEND);
}

int write_bytes_to_new_file(const char *fname, const char *str, size_t len, int bin)
{
  (void)bin;
  return write_bytes_to_file_impl(fname, str, len, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
}

char *read_file_to_str_until_eof(int fd, size_t max_bytes_to_read, size_t *sz_out)
{
  if (max_bytes_to_read >= SIZE_T_CEILING - 1) {
    errno = EINVAL;
    return nullptr;
  }
  char *string = nullptr;
  size_t pos = 0;
  ssize_t r;
  do {
    size_t string_max = pos + 1024;
    if (string_max > max_bytes_to_read + 1)
      string_max = max_bytes_to_read + 1;
    string = static_cast<char *>(zub_realloc(string, string_max));
    r = read(fd, string + pos, string_max - pos - 1);
    if (r < 0 && errno == EINTR) {
      r = 1;  // interrupted before any byte: read again
      continue;
    }
    if (r < 0) {
      errno_keeper keep;
      memwipe(string, 0, pos);
      zub_free(string);
      return nullptr;
    }
    pos += size_t(r);
  } while (r > 0 && pos < max_bytes_to_read);

  zub_raw_require(pos < max_bytes_to_read + 1);
  string[pos] = '\0';
  if (sz_out)
    *sz_out = pos;
  return string;
}

char *read_file_to_str(const char *filename, int flags, struct stat *stat_out)
{
  zub_require(filename);
  const int fd = zub_open_cloexec(filename, O_RDONLY, 0);
  if (fd < 0) {
    errno_keeper keep;
    const int severity =
        (errno == ENOENT && (flags & RFTS_QUIET_MISSING)) ? LOG_INFO : LOG_WARN;
    log_fn(severity, LD_FS, "Could not open \"%s\": %s", filename, strerror(errno));
    return nullptr;
  }

  struct stat statbuf;
  if (fstat(fd, &statbuf) < 0) {
    errno_keeper keep;
    close(fd);
    log_warn(LD_FS, "Could not fstat \"%s\".", filename);
    return nullptr;
  }

  if (S_ISFIFO(statbuf.st_mode)) {
    constexpr size_t FIFO_READ_MAX = 1024 * 1024;
    size_t sz = 0;
    char *string = read_file_to_str_until_eof(fd, FIFO_READ_MAX, &sz);
    errno_keeper keep;
    close(fd);
    if (string && stat_out) {
      statbuf.st_size = off_t(sz);
      memcpy(stat_out, &statbuf, sizeof(statbuf));
    }
    return string;
  }

  if (statbuf.st_size < 0 || uint64_t(statbuf.st_size) + 1 >= SIZE_T_CEILING) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }

  const size_t size = size_t(statbuf.st_size);
  char *string = static_cast<char *>(zub_malloc(size + 1));
  const ssize_t r = read_all_from_fd(fd, string, size);
  if (r < 0) {
    errno_keeper keep;
    log_warn(LD_FS, "Error reading from file \"%s\": %s", filename, strerror(errno));
    // Key files come through here: nothing read may stay in freed memory.
    memwipe(string, 0, size);
    zub_free(string);
    close(fd);
    return nullptr;
  }
  string[r] = '\0';
  if (size_t(r) != size) {
    errno_keeper keep;
    log_warn(LD_FS, "Could read only %d of %ld bytes of file \"%s\".", int(r),
             long(statbuf.st_size), filename);
    memwipe(string, 0, size);
    zub_free(string);
    close(fd);
    return nullptr;
  }
  close(fd);
  if (stat_out)
    memcpy(stat_out, &statbuf, sizeof(statbuf));
  return string;
}
