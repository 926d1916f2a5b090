// The read side of a TLS connection's socket. While the handshake runs it
// reads exactly what the library asks for; once the connection is open one
// receive takes as many records as have arrived, and the library's reads of
// a header and then a body are served from that. Bytes taken off the socket
// and not yet handed on are the reader's, so it can say whether a whole
// record waits: the socket will not report those bytes again.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/zubtls_internal.h"

namespace {

// Room for four full records: what a busy link passes on in one pass of
// the loop, as its write callback runs again in the pass while its flush
// only stopped at its allowance. One receive per pass then carries two
// rounds of a 32 KiB output mark.
constexpr size_t READER_BUFFER_LEN = 2 * ZUB_TLS_RECORDS_BUFFER_LEN;

struct reader_t {
  int fd;
  bool batched;  // set once the handshake is over
  bool eof;      // the peer closed its end
  bool filled;   // the last receive filled the buffer: more may wait
  char *buf;     // null while nothing waits
  size_t off, len;
};

// A buffer is taken and given back whenever a reader or writer runs empty,
// every few records on a busy link: emptied buffers are kept per thread for
// the next use instead of going back to the allocator (which returns the
// heap's top to the system and takes it again, page by page).
// Readers and writers keep buffers of their own sizes apart.
constexpr int KEPT_BUFFERS = 8;
template <size_t LEN>
struct kept_buffers_t {
  char *buf[KEPT_BUFFERS] = {};
  int n = 0;
  ~kept_buffers_t()
  {
    while (n > 0)
      zub_free_(buf[--n]);
  }
  char *take() { return n ? buf[--n] : static_cast<char *>(zub_malloc(LEN)); }
  void give_back(char *b)
  {
    if (n < KEPT_BUFFERS)
      buf[n++] = b;
    else
      zub_free_(b);
  }
};
thread_local kept_buffers_t<ZUB_TLS_RECORDS_BUFFER_LEN> kept_records_buffers;
thread_local kept_buffers_t<READER_BUFFER_LEN> kept_reader_buffers;

char *take_buffer()
{
  return kept_reader_buffers.take();
}

void release_buffer(reader_t *r)
{
  kept_reader_buffers.give_back(r->buf);
  r->buf = nullptr;
  r->off = r->len = 0;
}

reader_t *reader_of(BIO *b)
{
  return static_cast<reader_t *>(BIO_get_data(b));
}

int reader_read(BIO *b, char *out, int outl)
{
  reader_t *r = reader_of(b);
  BIO_clear_retry_flags(b);
  if (!out || outl <= 0)
    return 0;
  if (!r->len) {
    if (!r->batched) {
      const ssize_t n = recv(r->fd, out, size_t(outl), 0);
      if (n > 0)
        return int(n);
      if (n == 0)
        r->eof = true;
      else if (BIO_sock_non_fatal_error(errno))
        BIO_set_retry_read(b);
      return int(n);
    }
    if (!r->buf)
      r->buf = take_buffer();
    const ssize_t n = recv(r->fd, r->buf, READER_BUFFER_LEN, 0);
    r->filled = n == ssize_t(READER_BUFFER_LEN);
    if (n <= 0) {
      const int e = errno;
      release_buffer(r);
      if (n == 0)
        r->eof = true;
      else if (BIO_sock_non_fatal_error(e))
        BIO_set_retry_read(b);
      errno = e;
      return int(n);
    }
    r->off = 0;
    r->len = size_t(n);
  }
  const size_t n = size_t(outl) < r->len ? size_t(outl) : r->len;
  memcpy(out, r->buf + r->off, n);
  r->off += n;
  r->len -= n;
  if (!r->len)
    release_buffer(r);
  return int(n);
}

int reader_write(BIO *, const char *, int)
{
  return -1;
}

long reader_ctrl(BIO *b, int cmd, long num, void *ptr)
{
  reader_t *r = reader_of(b);
  switch (cmd) {
    case BIO_CTRL_PENDING: return long(r->len);
    case BIO_CTRL_EOF: return r->eof && !r->len;
    case BIO_C_GET_FD:
      if (ptr)
        *static_cast<int *>(ptr) = r->fd;
      return r->fd;
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(b, int(num)); return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    default: return 0;
  }
}

int reader_create(BIO *b)
{
  BIO_set_data(b, zub_new_zero<reader_t>());
  BIO_set_init(b, 1);
  return 1;
}

int reader_destroy(BIO *b)
{
  reader_t *r = reader_of(b);
  if (!r)
    return 0;
  if (r->buf)
    release_buffer(r);
  zub_free_(r);
  BIO_set_data(b, nullptr);
  return 1;
}

int reader_type = 0;

BIO_METHOD *reader_method()
{
  // Made once and kept for the life of the process.
  static BIO_METHOD *method = zub_tls_socket_method_new(
      "socket reader", &reader_type, reader_read, reader_write, reader_ctrl, reader_create,
      reader_destroy);
  return method;
}

reader_t *as_reader(BIO *b)
{
  return static_cast<reader_t *>(zub_tls_socket_data(b, reader_type));
}

}  // namespace

BIO_METHOD *zub_tls_socket_method_new(const char *name, int *type_out,
                                      int (*read)(BIO *, char *, int),
                                      int (*write)(BIO *, const char *, int),
                                      long (*ctrl)(BIO *, int, long, void *),
                                      int (*create)(BIO *), int (*destroy)(BIO *))
{
  *type_out = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
  BIO_METHOD *m = BIO_meth_new(*type_out, name);
  zub_require(m);
  BIO_meth_set_read(m, read);
  BIO_meth_set_write(m, write);
  BIO_meth_set_ctrl(m, ctrl);
  BIO_meth_set_create(m, create);
  BIO_meth_set_destroy(m, destroy);
  return m;
}

char *zub_tls_take_records_buffer(void)
{
  return kept_records_buffers.take();
}

void zub_tls_give_back_records_buffer(char *buf)
{
  kept_records_buffers.give_back(buf);
}

BIO *zub_tls_reader_new(int fd)
{
  BIO *b = BIO_new(reader_method());
  if (b)
    reader_of(b)->fd = fd;
  return b;
}

int zub_tls_reader_last_receive_filled(BIO *b)
{
  const reader_t *r = as_reader(b);
  return r && r->filled;
}

void zub_tls_reader_set_batched(BIO *b)
{
  if (reader_t *r = as_reader(b))
    r->batched = true;
}

int zub_tls_reader_holds_record(BIO *b)
{
  const reader_t *r = as_reader(b);
  if (!r || r->len < SSL3_RT_HEADER_LENGTH)
    return 0;
  // What the reader holds starts at a record: the library asks for a
  // header and its body in one go, and waits only when the body is short.
  const auto *h = reinterpret_cast<const uint8_t *>(r->buf + r->off);
  const size_t body = size_t(h[3]) << 8 | h[4];
  return r->len >= SSL3_RT_HEADER_LENGTH + body;
}
