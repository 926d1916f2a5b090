#pragma once
// Reading and writing whole files. Writers replace a file by writing a
// sibling ".tmp" file and renaming it over the target, so a reader or a crash
// sees the old file or the new one, never half of one. Every descriptor is
// opened close-on-exec.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "lib/fdio/fdio.h"

struct smartlist_t;

// A file being written, from start_writing_to_file to exactly one
// finish_writing_to_file or abort_writing_to_file, which frees it.
struct open_file_t {
  char *tempname;            // filename + ".tmp" when writing through a temporary file
  char *filename;            // the target
  unsigned rename_on_close : 1;
  unsigned binary : 1;       // nothing sets it: binary and text files are the same here
  int fd;                    // -1 when none
  FILE *stdio_file;          // set by fdopen_file; closing goes through it then
};

// One run of bytes of a file written by write_chunks_to_file.
struct sized_chunk_t {
  const char *bytes;
  size_t len;
};

enum file_status_t {
  FN_ERROR = 0,
  FN_NOENT = 1,
  FN_FILE = 2,
  FN_DIR = 3,
  FN_EMPTY = 4,
};

#define RFTS_BINARY 1
// A missing file is logged at info instead of warning severity.
#define RFTS_QUIET_MISSING 2

// Opening with close-on-exec. A descriptor (or stream), or -1 (null) with
// errno set.
int zub_open_cloexec(const char *path, int flags, unsigned mode);
FILE *zub_fopen_cloexec(const char *path, const char *mode);

// The system call's result: 0, or -1 with errno set.
int zub_rename(const char *path_old, const char *path_new);
// Atomic replacement of `to` by `from`.
int replace_file(const char *from, const char *to);
// Sets both times to now; 0 or -1.
int touch_file(const char *fname);
int zub_unlink(const char *path);

// Writes all `count` bytes; `count`, or -1 on the first failed write.
// Calls interrupted by a signal are repeated, here and in the reader.
[[nodiscard]] ssize_t write_all_to_fd(int fd, const char *buf, size_t count);
// Reads until `count` bytes arrived or end of file; the bytes read, or -1.
[[nodiscard]] ssize_t read_all_from_fd(int fd, char *buf, size_t count);

// What `fname` is. Sockets, devices and anything else that is neither a
// directory, a regular file nor a FIFO are FN_ERROR.
file_status_t file_status(const char *fname);

// Opens a file for writing as `open_flags` say (O_APPEND: the target itself,
// positioned at its end; otherwise the temporary sibling). The descriptor to
// write to, with *data_out owned by the caller until finish or abort; or -1
// with *data_out null.
int start_writing_to_file(const char *fname, int open_flags, int mode, open_file_t **data_out);
// The same, as a stream; null with *data_out null on failure.
FILE *start_writing_to_stdio_file(const char *fname, int open_flags, int mode,
                                  open_file_t **data_out);
// The stream of `file_data`, made on first call; null after a warning.
FILE *fdopen_file(open_file_t *file_data);
// Commits: the temporary file is flushed to stable storage and renamed over
// the target. 0 or -1; frees `file_data` either way.
int finish_writing_to_file(open_file_t *file_data);
// Discards: the target keeps its old content. 0 or -1; frees `file_data`.
int abort_writing_to_file(open_file_t *file_data);

// Writers of whole files, mode 0600. 0 or -1; `bin` has no effect here.
// With `no_tempfile` the target is truncated and written in place. A failed
// write leaves a replaced or appended target as it was, and removes a file
// that write_bytes_to_new_file had just made.
int write_chunks_to_file(const char *fname, const smartlist_t *chunks, int bin, int no_tempfile);
int write_bytes_to_file(const char *fname, const char *str, size_t len, int bin);
int write_str_to_file(const char *fname, const char *str, int bin);
int append_bytes_to_file(const char *fname, const char *str, size_t len, int bin);
// Fails, leaving the file alone, when `fname` exists.
int write_bytes_to_new_file(const char *fname, const char *str, size_t len, int bin);

// The whole file as a new NUL-terminated string (the caller frees it), or
// null with errno kept. A FIFO is read up to 1 MiB.
[[nodiscard]] char *read_file_to_str(const char *filename, int flags, struct stat *stat_out);
// Reads `fd` to its end, at most `max_bytes_to_read` bytes; a new
// NUL-terminated string with its length in *sz_out, or null with errno kept.
[[nodiscard]] char *read_file_to_str_until_eof(int fd, size_t max_bytes_to_read, size_t *sz_out);
