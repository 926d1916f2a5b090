#pragma once
// Descriptor helpers that log nothing and allocate nothing, so the logging
// code and the raw error path can use them.

#include <sys/types.h>

#include <cstddef>

// The current offset (lseek's result; -1 on failure).
off_t zub_fd_getpos(int fd);
// 0, or -1 when moving to the end fails.
int zub_fd_seekend(int fd);
// 0, or -1 when moving to `pos` fails.
int zub_fd_setpos(int fd, off_t pos);
// Moves to offset 0 and truncates to length 0; 0, or -1 when either fails.
int zub_ftruncate(int fd);
// Writes all `count` bytes, looping over short writes; 0, or -1 on the first
// failed write. Safe in a signal handler.
[[nodiscard]] int write_all_to_fd_minimal(int fd, const char *buf, size_t count);

// The loops under read_all_from_fd/_socket and write_all_to_fd/_socket:
// `io` (read or write, or recv/send without flags) is called until every
// byte has moved, repeating a call that a signal interrupted, since giving
// up there would lose what was already taken off or put on the stream.
// Reading stops early at end of stream and gives the bytes read; writing
// gives count. Either gives -1 on the first other failure.
ssize_t zub_read_all_with(int fd, char *buf, size_t count, ssize_t (*io)(int, void *, size_t));
ssize_t zub_write_all_with(int fd, const char *buf, size_t count,
                           ssize_t (*io)(int, const void *, size_t));
