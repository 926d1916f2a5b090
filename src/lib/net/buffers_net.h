#pragma once
// Moving bytes between a non-blocking socket and a byte queue without an
// intermediate copy: reads land in the free room of the tail chunk, writes
// go straight from the head chunk.

#include <cstddef>

struct buf_t;

// Reads at most at_most bytes from s into buf. Returns the count (0 when
// the socket has nothing for now), setting *reached_eof to 1 at end of
// stream, or -1 with the error in *socket_error (when given). Bytes read
// before an error stay queued.
int buf_read_from_socket(buf_t *buf, int s, size_t at_most, int *reached_eof, int *socket_error);
// Writes at most sz of the *buf_flushlen bytes ready at the front of buf,
// removing what was written and lowering *buf_flushlen to match. Returns the
// count (a full socket ends the call early), or -1 with errno set.
int buf_flush_to_socket(buf_t *buf, int s, size_t sz, size_t *buf_flushlen);
