// The write side of a TLS connection's socket. Each record the library
// makes used to cost one system call; a flush of a link's output makes
// several, so while one runs the records are collected and handed to the
// kernel together. Bytes the socket has not taken are the writer's: they
// go before anything written later, and the connection keeps writing until
// they are gone.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/zubtls_internal.h"

namespace {

constexpr size_t WRITER_BUFFER_LEN = ZUB_TLS_RECORDS_BUFFER_LEN;

struct writer_t {
  int fd;
  bool collecting;   // a flush runs: records wait for its end
  bool pushed_back;  // the last send left bytes behind
  bool kept;         // held for the next collection, the socket not asked
  char *buf;         // null while nothing is held
  size_t off, len;
  uint64_t sent;  // bytes the socket took
};

writer_t *writer_of(BIO *b)
{
  return static_cast<writer_t *>(BIO_get_data(b));
}

void drop_sent(writer_t *w, size_t n)
{
  w->off += n;
  w->len -= n;
  if (!w->len && w->buf) {
    zub_tls_give_back_records_buffer(w->buf);
    w->buf = nullptr;
    w->off = 0;
  }
}

// One send of what is held followed by `len` bytes of `data`. Returns the
// bytes of `data` the socket took, or -1 with errno when the send failed.
ssize_t send_held_then(writer_t *w, const char *data, size_t len)
{
  struct iovec iov[2];
  int n = 0;
  if (w->len)
    iov[n++] = {w->buf + w->off, w->len};
  if (len)
    iov[n++] = {const_cast<char *>(data), len};
  if (!n)
    return 0;
  w->kept = false;
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = size_t(n);
  const ssize_t r = sendmsg(w->fd, &msg, MSG_NOSIGNAL);
  if (r < 0) {
    w->pushed_back = true;
    return -1;
  }
  w->sent += uint64_t(r);
  const size_t from_held = size_t(r) < w->len ? size_t(r) : w->len;
  drop_sent(w, from_held);
  const size_t from_data = size_t(r) - from_held;
  w->pushed_back = w->len > 0 || from_data < len;
  return ssize_t(from_data);
}

zub_tls_send_t send_held(writer_t *w)
{
  if (!w->len)
    return ZUB_TLS_SENT_ALL;
  if (send_held_then(w, nullptr, 0) < 0 && !BIO_sock_non_fatal_error(errno))
    return ZUB_TLS_SEND_FAILED;
  return w->len ? ZUB_TLS_SENT_PART : ZUB_TLS_SENT_ALL;
}

int writer_write(BIO *b, const char *data, int datal)
{
  writer_t *w = writer_of(b);
  BIO_clear_retry_flags(b);
  if (!data || datal <= 0)
    return 0;
  const size_t n = size_t(datal);
  if (w->collecting && !w->pushed_back && w->len + n <= WRITER_BUFFER_LEN) {
    if (!w->buf)
      w->buf = zub_tls_take_records_buffer();
    if (w->off + w->len + n > WRITER_BUFFER_LEN) {
      memmove(w->buf, w->buf + w->off, w->len);
      w->off = 0;
    }
    memcpy(w->buf + w->off + w->len, data, n);
    w->len += n;
    return datal;
  }
  // Full, or not collecting: what is held goes first, then as much of this
  // as the socket takes, as a plain socket would take it.
  const ssize_t r = send_held_then(w, data, n);
  if (r > 0)
    return int(r);
  if (r == 0 || BIO_sock_non_fatal_error(errno))
    BIO_set_retry_write(b);
  return -1;
}

int writer_read(BIO *, char *, int)
{
  return -1;
}

long writer_ctrl(BIO *b, int cmd, long num, void *ptr)
{
  writer_t *w = writer_of(b);
  switch (cmd) {
    case BIO_CTRL_WPENDING: return long(w->len);
    case BIO_C_GET_FD:
      if (ptr)
        *static_cast<int *>(ptr) = w->fd;
      return w->fd;
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(b, int(num)); return 1;
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(b);
      const zub_tls_send_t r = send_held(w);
      if (r == ZUB_TLS_SENT_ALL)
        return 1;
      if (r == ZUB_TLS_SENT_PART)
        BIO_set_retry_write(b);
      return -1;
    }
    case BIO_CTRL_DUP: return 1;
    default: return 0;
  }
}

int writer_create(BIO *b)
{
  writer_t *w = zub_new_zero<writer_t>();
  w->fd = -1;
  BIO_set_data(b, w);
  BIO_set_init(b, 1);
  return 1;
}

int writer_destroy(BIO *b)
{
  writer_t *w = writer_of(b);
  if (!w)
    return 0;
  // What was never sent goes with the connection: the socket may already
  // be closed, or be another connection's by now.
  if (w->buf)
    zub_tls_give_back_records_buffer(w->buf);
  if (BIO_get_shutdown(b) && w->fd >= 0)
    close(w->fd);
  zub_free_(w);
  BIO_set_data(b, nullptr);
  return 1;
}

int writer_type = 0;

BIO_METHOD *writer_method()
{
  // Made once and kept for the life of the process.
  static BIO_METHOD *method = zub_tls_socket_method_new(
      "socket writer", &writer_type, writer_read, writer_write, writer_ctrl, writer_create,
      writer_destroy);
  return method;
}

writer_t *as_writer(BIO *b)
{
  return static_cast<writer_t *>(zub_tls_socket_data(b, writer_type));
}

}  // namespace

BIO *zub_tls_writer_new(int fd)
{
  BIO *b = BIO_new(writer_method());
  if (b) {
    writer_of(b)->fd = fd;
    BIO_set_shutdown(b, BIO_CLOSE);
  }
  return b;
}

zub_tls_send_t zub_tls_writer_begin_collecting(BIO *b)
{
  writer_t *w = as_writer(b);
  if (!w)
    return ZUB_TLS_SENT_ALL;
  if (w->kept) {
    w->kept = false;
    w->collecting = true;
    return ZUB_TLS_SENT_ALL;
  }
  const zub_tls_send_t r = send_held(w);
  if (r == ZUB_TLS_SENT_ALL)
    w->collecting = true;
  return r;
}

bool zub_tls_writer_keep_collected(BIO *b)
{
  writer_t *w = as_writer(b);
  if (!w || !w->collecting || w->pushed_back || w->len > WRITER_BUFFER_LEN / 2)
    return false;
  w->collecting = false;
  w->kept = w->len > 0;
  return true;
}

zub_tls_send_t zub_tls_writer_end_collecting(BIO *b)
{
  writer_t *w = as_writer(b);
  if (!w)
    return ZUB_TLS_SENT_ALL;
  w->collecting = false;
  w->kept = false;
  return send_held(w);
}

bool zub_tls_writer_set_collecting(BIO *b, bool on)
{
  writer_t *w = as_writer(b);
  if (!w)
    return false;
  const bool was = w->collecting;
  w->collecting = on;
  return was;
}

size_t zub_tls_writer_held(BIO *b)
{
  const writer_t *w = as_writer(b);
  return w ? w->len : 0;
}

bool zub_tls_writer_holds_kept(BIO *b)
{
  const writer_t *w = as_writer(b);
  return w && w->kept && w->len > 0;
}

bool zub_tls_writer_sent(BIO *b, uint64_t *sent)
{
  const writer_t *w = as_writer(b);
  if (!w)
    return false;
  *sent = w->sent;
  return true;
}
