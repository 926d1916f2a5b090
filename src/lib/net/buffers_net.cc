#include "lib/net/buffers_net.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/socket.h"

namespace {

// A tail chunk with less free room than this is not worth a system call.
constexpr size_t MIN_READ_ROOM = 8;

// Chunks one flushing call hands the kernel at most: 32 full chunks are far
// more than a socket's send buffer takes at once.
constexpr int MAX_FLUSH_IOVECS = 32;

bool would_block(int e)
{
  return e == EAGAIN || e == EWOULDBLOCK;
}

}  // namespace

int buf_read_from_socket(buf_t *buf, int s, size_t at_most, int *reached_eof, int *socket_error)
{
  zub_require(reached_eof);
  zub_require(SOCKET_OK(s));
  if (zub_bug_if(buf->datalen >= INT_MAX))
    return -1;
  // Keeps the next subtraction from wrapping for a huge request.
  if (zub_bug_if(at_most > INT_MAX))
    return -1;
  if (zub_bug_if(buf->datalen >= INT_MAX - at_most))
    return -1;
  if (at_most == 0)
    return 0;

  size_t total_read = 0;
  for (;;) {
    size_t wanted = at_most - total_read;
    chunk_t *chunk = buf->tail;
    if (!chunk || CHUNK_REMAINING_CAPACITY(chunk) < MIN_READ_ROOM) {
      chunk = buf_add_chunk_with_capacity(buf, at_most, 1);
      if (wanted > chunk->memlen)
        wanted = chunk->memlen;
    } else if (wanted > CHUNK_REMAINING_CAPACITY(chunk)) {
      wanted = CHUNK_REMAINING_CAPACITY(chunk);
    }

    const ssize_t r = recv(s, CHUNK_WRITE_PTR(chunk), wanted, 0);
    if (r < 0) {
      const int e = errno;
      if (would_block(e))
        return int(total_read);
      if (socket_error)
        *socket_error = e;
      return -1;
    }
    if (r == 0) {
      log_debug(LD_NET, "Encountered eof on fd %d", s);
      *reached_eof = 1;
      return int(total_read);
    }
    zub_require(total_read+r < INT_MAX);
    chunk->datalen += size_t(r);
    buf->datalen += size_t(r);
    total_read += size_t(r);
    log_debug(LD_NET, "Read %ld bytes. %d on inbuf.", long(r), int(buf->datalen));
    // A short read means the socket is empty for now; an exact fill of the
    // room goes round again into a new chunk.
    if (size_t(r) < wanted || total_read == at_most)
      return int(total_read);
  }
}

int buf_flush_to_socket(buf_t *buf, int s, size_t sz, size_t *buf_flushlen)
{
  zub_require(buf_flushlen);
  zub_require(SOCKET_OK(s));
  if (zub_bug_if(*buf_flushlen > buf->datalen))
    *buf_flushlen = buf->datalen;
  if (zub_bug_if(sz > *buf_flushlen))
    sz = *buf_flushlen;
  if (sz == 0)
    return 0;

  size_t flushed = 0;
  for (;;) {
    // One call sends the front of the queue across up to MAX_FLUSH_IOVECS
    // chunks. An empty chunk can sit in front of queued data (a read that
    // filled its room exactly leaves one at the tail, and relinking that
    // buffer puts later data behind it); it takes no slot, and buf_drain
    // releases it together with the bytes sent after it.
    zub_require(buf->head);
    struct iovec iov[MAX_FLUSH_IOVECS];
    int n_iov = 0;
    size_t n = 0;
    for (const chunk_t *chunk = buf->head; chunk && n < sz && n_iov < MAX_FLUSH_IOVECS;
         chunk = chunk->next) {
      if (!chunk->datalen)
        continue;
      const size_t take = sz - n < chunk->datalen ? sz - n : chunk->datalen;
      iov[n_iov].iov_base = chunk->data;
      iov[n_iov].iov_len = take;
      ++n_iov;
      n += take;
    }
    zub_require(n_iov > 0);
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n_iov);
    const ssize_t w = sendmsg(s, &msg, 0);
    if (w < 0) {
      if (would_block(errno)) {
        log_debug(LD_NET, "write() would block, returning.");
        break;
      }
      return -1;
    }
    *buf_flushlen -= size_t(w);
    buf_drain(buf, size_t(w));
    flushed += size_t(w);
    zub_require(flushed < INT_MAX);
    if (w == 0 || size_t(w) < n || size_t(w) == sz)
      break;
    sz -= size_t(w);
  }
  return int(flushed);
}
