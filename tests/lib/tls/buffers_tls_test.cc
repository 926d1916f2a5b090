#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/tls/buffers_tls.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "support/log_capture.h"
#include "tls_test_util.h"

using tls_test::Pair;
using tls_test::shared_key;

namespace {

class BufTlsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, shared_key(0), shared_key(0),
                                      86400 * 7));
    buf = buf_new();
  }
  void TearDown() override
  {
    buf_free(buf);
    zub_tls_free_all();
  }
  buf_t *buf = nullptr;
};

std::string contents(const buf_t *b)
{
  size_t n;
  char *s = buf_extract(b, &n);
  std::string out(s, n);
  zub_free(s);
  return out;
}

// A tail chunk with exactly `room` free bytes after some data.
chunk_t *tail_with_room(buf_t *b, size_t room)
{
  chunk_t *chunk = buf_add_chunk_with_capacity(b, 1000, 0);
  const std::string fill(chunk->memlen - room, 'f');
  buf_add(b, fill.data(), fill.size());
  EXPECT_EQ(room, CHUNK_REMAINING_CAPACITY(chunk));
  return chunk;
}

// Appends a chunk holding exactly `data`.
void add_exact_chunk(buf_t *b, const std::string &data)
{
  chunk_t *chunk = buf_add_chunk_with_capacity(b, data.size(), 0);
  memcpy(CHUNK_WRITE_PTR(chunk), data.data(), data.size());
  chunk->datalen += data.size();
  b->datalen += data.size();
}

}  // namespace

TEST_F(BufTlsTest, ReadingNothingLeavesTheConnectionAlone)
{
  Pair p;
  // Still handshaking: any read of the connection would be fatal.
  EXPECT_EQ(0, buf_read_from_tls(buf, p.client, 0));
  EXPECT_EQ(0u, buf_datalen(buf));
}

// Free room of 8 bytes or more in the tail chunk is used first; less is not
// worth a round and a new chunk takes the bytes.
TEST_F(BufTlsTest, ReadsFillTheTailChunkWhenItHasRoom)
{
  const struct {
    size_t room;
    size_t into_old_tail;
  } cases[] = {{7, 0}, {8, 8}, {64, 20}};
  for (const auto &c : cases) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    buf_clear(buf);
    chunk_t *old_tail = tail_with_room(buf, c.room);
    const size_t before = old_tail->datalen;
    const std::string msg = "twenty bytes of data";
    ASSERT_EQ(20, zub_tls_write(p.server, msg.data(), msg.size()));
    EXPECT_EQ(20, buf_read_from_tls(buf, p.client, 20)) << c.room;
    EXPECT_EQ(before + c.into_old_tail, old_tail->datalen) << c.room;
    EXPECT_EQ(c.into_old_tail == 20, buf->tail == old_tail) << c.room;
    EXPECT_EQ(msg, contents(buf).substr(before)) << c.room;
    buf_assert_ok(buf);
  }
}

// Bytes already moved into the buffer are reported now; the condition that
// stopped the next round comes with the next call.
TEST_F(BufTlsTest, ReadReportsBytesBeforeALaterCondition)
{
  enum { WAIT, CLOSE, ABORT };
  for (int then : {WAIT, CLOSE, ABORT}) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    buf_clear(buf);
    tail_with_room(buf, 8);
    const size_t before = buf_datalen(buf);
    ASSERT_EQ(8, zub_tls_write(p.server, "12345678", 8));
    if (then == CLOSE) {
      ASSERT_GE(SSL_shutdown(p.server->ssl), 0);
    } else if (then == ABORT) {
      zub_tls_free(p.server);  // the socket goes without a close_notify
    }
    EXPECT_EQ(8, buf_read_from_tls(buf, p.client, 100)) << then;
    EXPECT_EQ("12345678", contents(buf).substr(before));
    const int next = buf_read_from_tls(buf, p.client, 100);
    if (then == WAIT) {
      EXPECT_EQ(ZUB_TLS_WANT_READ, next);
    } else if (then == CLOSE) {
      EXPECT_EQ(ZUB_TLS_CLOSED, next);
      // A closed connection stays closed.
      EXPECT_EQ(ZUB_TLS_CLOSED, buf_read_from_tls(buf, p.client, 100));
    } else {
      EXPECT_LT(next, ZUB_TLS_CLOSED);
    }
    EXPECT_EQ(before + 8, buf_datalen(buf));
  }
}

TEST_F(BufTlsTest, FlushStartsAtTheFirstChunkHoldingData)
{
  Pair p;
  ASSERT_TRUE(p.handshake());
  buf_add_chunk_with_capacity(buf, 100, 0);  // empty, at the head
  add_exact_chunk(buf, "behind an empty chunk");
  size_t flushlen = buf_datalen(buf);
  EXPECT_EQ(21, buf_flush_to_tls(buf, p.client, flushlen, &flushlen));
  EXPECT_EQ(0u, flushlen);
  EXPECT_EQ(0u, buf_datalen(buf));
  buf_assert_ok(buf);
  buf_t *in = buf_new();
  EXPECT_EQ(21, buf_read_from_tls(in, p.server, 100));
  EXPECT_EQ("behind an empty chunk", contents(in));
  buf_free(in);
}

// An interrupted write of a 4000-byte head chunk is repeated whole by the
// next flush, even when that flush asks for less, or for nothing.
TEST_F(BufTlsTest, InterruptedFlushRepeatsItsLength)
{
  Pair p(4096);
  ASSERT_TRUE(p.handshake());
  std::string all;
  for (int i = 0; i < 64; ++i) {
    std::string piece(4000, char('a' + i % 26));
    add_exact_chunk(buf, piece);
    all += piece;
  }
  size_t flushlen = buf_datalen(buf);
  int r;
  while ((r = buf_flush_to_tls(buf, p.client, flushlen, &flushlen)) > 0) {
  }
  ASSERT_EQ(ZUB_TLS_WANT_WRITE, r);
  // Chunks written before the interrupted one are gone from the buffer.
  const size_t flushed = all.size() - buf_datalen(buf);
  EXPECT_EQ(0u, flushed % 4000);
  EXPECT_EQ(4000u, zub_tls_get_forced_write_size(p.client));
  EXPECT_EQ(flushlen, buf_datalen(buf));
  EXPECT_EQ(ZUB_TLS_WANT_WRITE, buf_flush_to_tls(buf, p.client, 0, &flushlen));

  buf_t *in = buf_new();
  for (int i = 0; i < 1000 && r == ZUB_TLS_WANT_WRITE; ++i) {
    while (buf_read_from_tls(in, p.server, 1 << 16) > 0) {
    }
    r = buf_flush_to_tls(buf, p.client, 10, &flushlen);
  }
  EXPECT_EQ(4000, r);
  EXPECT_EQ(0u, zub_tls_get_forced_write_size(p.client));
  EXPECT_EQ(all.size() - flushed - 4000, buf_datalen(buf));
  while (buf_datalen(in) < flushed + 4000 && buf_read_from_tls(in, p.server, 1 << 16) != 0) {
  }
  EXPECT_TRUE(all.substr(0, flushed + 4000) == contents(in));
  buf_free(in);
}

TEST_F(BufTlsTest, FlushLengthsBeyondTheBufferAreClamped)
{
  Pair p;
  ASSERT_TRUE(p.handshake());
  buf_add(buf, "hello", 5);
  size_t flushlen = 50;
  LogCapture log;
  EXPECT_EQ(5, buf_flush_to_tls(buf, p.client, 500, &flushlen));
  EXPECT_EQ(0u, flushlen);
  EXPECT_TRUE(log.contains("Non-fatal assertion !(*buf_flushlen > buf->datalen) failed"));
  EXPECT_TRUE(log.contains("Non-fatal assertion !(flushlen > *buf_flushlen) failed"));
}

// Bulk data both ways through small socket buffers, so want-read and
// want-write interleave with progress.
TEST_F(BufTlsTest, BulkBothWays)
{
  Pair p(8192);
  ASSERT_TRUE(p.handshake());
  std::string data(300000, '\0');
  crypto_rand(data.data(), data.size());
  for (bool client_sends : {true, false}) {
    zub_tls_t *from = client_sends ? p.client : p.server;
    zub_tls_t *to = client_sends ? p.server : p.client;
    buf_t *out = buf_new(), *in = buf_new();
    buf_add(out, data.data(), data.size());
    size_t flushlen = buf_datalen(out);
    for (int round = 0; round < 100000 && buf_datalen(in) < data.size(); ++round) {
      const int w = buf_flush_to_tls(out, from, flushlen, &flushlen);
      ASSERT_TRUE(w >= 0 || w == ZUB_TLS_WANT_WRITE) << w;
      const int r = buf_read_from_tls(in, to, 16384);
      ASSERT_TRUE(r >= 0 || r == ZUB_TLS_WANT_READ) << r;
    }
    EXPECT_EQ(0u, buf_datalen(out));
    EXPECT_TRUE(contents(in) == data);
    buf_free(out);
    buf_free(in);
  }
}

// Records that arrive together are taken off the socket in one receive,
// up to four full ones (two rounds of a link's output); a read limited to
// part of them leaves the rest with the connection, which says so, and the
// next read gets them with nothing more on the socket.
TEST_F(BufTlsTest, RecordsThatArriveTogetherAreAllRead)
{
  const struct {
    int records;
    size_t record_len;
    size_t at_most;
  } cases[] = {{5, 3000, 100000}, {5, 3000, 7000}, {5, 3000, 3000}, {5, 3000, 1},
               {4, 16384, 100000}, {4, 16384, 16384}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " x " << c.record_len);
    Pair p;
    ASSERT_TRUE(p.handshake());
    buf_clear(buf);
    std::string sent;
    for (int i = 0; i < c.records; ++i) {
      const std::string record(c.record_len, char('A' + i));
      ASSERT_EQ(int(c.record_len), zub_tls_write(p.server, record.data(), record.size()));
      sent += record;
    }
    const int first = buf_read_from_tls(buf, p.client, c.at_most);
    EXPECT_EQ(int(std::min(c.at_most, sent.size())), first) << c.at_most;
    // Nothing is left on the socket: all five came in the first receive.
    char byte;
    EXPECT_EQ(-1, recv(p.fds[1], &byte, 1, MSG_PEEK | MSG_DONTWAIT)) << c.at_most;
    EXPECT_EQ(first < int(sent.size()), zub_tls_holds_unread_input(p.client) == 1) << c.at_most;
    while (buf_datalen(buf) < sent.size() && zub_tls_holds_unread_input(p.client))
      ASSERT_GT(buf_read_from_tls(buf, p.client, c.at_most), 0) << c.at_most;
    EXPECT_TRUE(contents(buf) == sent) << c.at_most;
    EXPECT_FALSE(zub_tls_holds_unread_input(p.client));
    EXPECT_EQ(ZUB_TLS_WANT_READ, buf_read_from_tls(buf, p.client, c.at_most)) << c.at_most;
  }
}

namespace {

// A record's header and `body` bytes of its body (the header says `len`).
std::string raw_record(size_t len, size_t body, char fill)
{
  std::string r = {char(23), char(3), char(3), char(len >> 8), char(len & 0xff)};
  return r + std::string(body, fill);
}

}  // namespace

// The socket reader in front of a connection: exact reads until the
// handshake is over, then one receive for whatever has arrived, with the
// bytes it holds handed out in order and a whole record told from a part.
TEST_F(BufTlsTest, SocketReaderHoldsWhatItReceived)
{
  int fds[2];
  tls_test::make_socketpair(fds, 0);
  BIO *b = zub_tls_reader_new(fds[0]);
  ASSERT_NE(nullptr, b);
  char out[256];

  // Unbatched, it takes what is asked and the rest stays on the socket.
  const std::string hello = raw_record(25, 25, 'h');
  ASSERT_EQ(ssize_t(hello.size()), write(fds[1], hello.data(), hello.size()));
  EXPECT_EQ(5, BIO_read(b, out, 5));
  EXPECT_EQ(0, BIO_pending(b));
  EXPECT_EQ(0, zub_tls_reader_holds_record(b));
  EXPECT_EQ(25, recv(fds[0], out, sizeof(out), 0));

  zub_tls_reader_set_batched(b);
  const std::string whole1 = raw_record(10, 10, 'a'), whole2 = raw_record(20, 20, 'b'),
                    part = raw_record(100, 50, 'c');
  const std::string wire = whole1 + whole2 + part;
  ASSERT_EQ(ssize_t(wire.size()), write(fds[1], wire.data(), wire.size()));
  EXPECT_EQ(5, BIO_read(b, out, 5));
  EXPECT_EQ(int(wire.size()) - 5, BIO_pending(b));
  EXPECT_EQ(10, BIO_read(b, out, 10));
  EXPECT_EQ(std::string(10, 'a'), std::string(out, 10));
  EXPECT_EQ(1, zub_tls_reader_holds_record(b));
  EXPECT_EQ(25, BIO_read(b, out, 25));
  EXPECT_EQ(whole2, std::string(out, 25));
  EXPECT_EQ(0, zub_tls_reader_holds_record(b));  // only part of the third
  EXPECT_EQ(5, BIO_read(b, out, 5));
  EXPECT_EQ(50, BIO_read(b, out, 100));
  EXPECT_EQ(0, BIO_pending(b));
  EXPECT_EQ(-1, BIO_read(b, out, 50));
  EXPECT_TRUE(BIO_should_retry(b));
  EXPECT_TRUE(BIO_should_read(b));
  const std::string rest(50, 'c');
  ASSERT_EQ(50, write(fds[1], rest.data(), rest.size()));
  EXPECT_EQ(50, BIO_read(b, out, 50));

  // The peer's close is an end of input, and freeing leaves the socket open.
  close(fds[1]);
  EXPECT_EQ(0, BIO_read(b, out, 5));
  EXPECT_FALSE(BIO_should_retry(b));
  EXPECT_EQ(1, BIO_eof(b));
  BIO_free(b);
  EXPECT_NE(-1, fcntl(fds[0], F_GETFD));
  close(fds[0]);
}

namespace {

// Bytes waiting to be read on a socket.
size_t queued_on(int fd)
{
  int n = 0;
  EXPECT_EQ(0, ioctl(fd, FIONREAD, &n));
  return size_t(n);
}

std::string drain_socket(int fd)
{
  std::string got;
  char out[4096];
  for (ssize_t n; (n = recv(fd, out, sizeof(out), MSG_DONTWAIT)) > 0;)
    got.append(out, size_t(n));
  return got;
}

}  // namespace

// The socket writer behind a connection: a plain socket's writes outside a
// collection; within one, writes wait until its end or until its buffer is
// full, then leave with what follows in one send; what the socket does not
// take goes first, and in order, whatever is written next.
TEST_F(BufTlsTest, SocketWriterCollectsAndKeepsOrder)
{
  int fds[2];
  tls_test::make_socketpair(fds, 4096);
  BIO *b = zub_tls_writer_new(fds[0]);
  ASSERT_NE(nullptr, b);
  uint64_t sent = 0;

  EXPECT_EQ(5, BIO_write(b, "plain", 5));
  EXPECT_EQ(5u, queued_on(fds[1]));
  EXPECT_EQ(ZUB_TLS_SENT_ALL, zub_tls_writer_begin_collecting(b));
  EXPECT_EQ(3, BIO_write(b, "one", 3));
  EXPECT_EQ(3, BIO_write(b, "two", 3));
  EXPECT_EQ(5u, queued_on(fds[1]));
  EXPECT_EQ(6u, zub_tls_writer_held(b));
  ASSERT_TRUE(zub_tls_writer_sent(b, &sent));
  EXPECT_EQ(5u, sent);
  EXPECT_EQ(ZUB_TLS_SENT_ALL, zub_tls_writer_end_collecting(b));
  EXPECT_EQ("plainonetwo", drain_socket(fds[1]));

  // More than the socket takes: the writer keeps the rest and says so; a
  // later write, collecting or not, waits behind it.
  std::string wrote;
  ASSERT_EQ(ZUB_TLS_SENT_ALL, zub_tls_writer_begin_collecting(b));
  for (int i = 0; zub_tls_writer_held(b) + 3000 <= ZUB_TLS_RECORDS_BUFFER_LEN; ++i) {
    const std::string piece(3000, char('a' + i));
    ASSERT_EQ(3000, BIO_write(b, piece.data(), 3000));
    wrote += piece;
  }
  EXPECT_EQ(0u, queued_on(fds[1]));
  // Full: this one leaves with the held ones, as far as the socket takes.
  const std::string last(3000, 'z');
  const int took = BIO_write(b, last.data(), 3000);
  EXPECT_GT(zub_tls_writer_held(b), 0u);
  EXPECT_TRUE(took == -1 ? BIO_should_write(b) != 0 : took == 0 || took < 3000);
  if (took > 0)
    wrote += last.substr(0, size_t(took));
  EXPECT_EQ(ZUB_TLS_SENT_PART, zub_tls_writer_end_collecting(b));
  ASSERT_TRUE(zub_tls_writer_sent(b, &sent));
  EXPECT_EQ(sent, 11 + queued_on(fds[1]));
  // The socket is full: an ordinary write is refused, and leaves nothing.
  const size_t held = zub_tls_writer_held(b);
  EXPECT_EQ(-1, BIO_write(b, "next", 4));
  EXPECT_TRUE(BIO_should_retry(b) && BIO_should_write(b));
  EXPECT_EQ(held, zub_tls_writer_held(b));
  EXPECT_EQ(-1, BIO_flush(b));
  EXPECT_TRUE(BIO_should_retry(b));
  std::string got;
  for (int i = 0; i < 1000 && zub_tls_writer_held(b); ++i) {
    got += drain_socket(fds[1]);
    (void)BIO_flush(b);
  }
  EXPECT_EQ(0u, zub_tls_writer_held(b));
  EXPECT_EQ(1, BIO_flush(b));
  EXPECT_EQ(4, BIO_write(b, "next", 4));
  got += drain_socket(fds[1]);
  EXPECT_TRUE(got == wrote + "next");
  ASSERT_TRUE(zub_tls_writer_sent(b, &sent));
  EXPECT_EQ(11 + wrote.size() + 4, sent);

  // The writer owns the socket unless told otherwise.
  (void)BIO_set_close(b, BIO_NOCLOSE);
  BIO_free(b);
  EXPECT_NE(-1, fcntl(fds[0], F_GETFD));
  b = zub_tls_writer_new(fds[0]);
  BIO_free(b);
  EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
  close(fds[1]);
}

// A flush hands its records to the socket at its end, the last one behind
// the others in the same send. Records the socket does not take wait with
// the connection, counted as written only once sent; the flush says
// want-write, and the next makes nothing new until they have gone. A last
// record the socket refuses is interrupted, as with a plain socket.
TEST_F(BufTlsTest, RecordsTheSocketDoesNotTakeWaitInOrder)
{
  const struct {
    int chunks;
    size_t len;
    bool all_taken;  // every record is the writer's when the flush ends
  } cases[] = {{1, 20000, true}, {2, 16000, false}, {20, 4000, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunks << " x " << c.len);
    Pair p(4096);
    ASSERT_TRUE(p.handshake());
    size_t raw_read = 0, raw_written = 0;
    zub_tls_get_n_raw_bytes(p.client, &raw_read, &raw_written);
    zub_tls_get_n_raw_bytes(p.server, &raw_read, &raw_written);
    buf_clear(buf);
    std::string all;
    for (int i = 0; i < c.chunks; ++i) {
      const std::string piece(c.len, char('a' + i));
      add_exact_chunk(buf, piece);
      all += piece;
    }
    size_t flushlen = buf_datalen(buf);
    ASSERT_EQ(ZUB_TLS_WANT_WRITE, buf_flush_to_tls(buf, p.client, flushlen, &flushlen));
    EXPECT_EQ(flushlen, buf_datalen(buf));
    if (c.all_taken) {
      EXPECT_EQ(0u, buf_datalen(buf));
      EXPECT_EQ(1, zub_tls_holds_unsent_output(p.client));
    } else {
      EXPECT_EQ(c.len, zub_tls_get_forced_write_size(p.client));
    }
    zub_tls_get_n_raw_bytes(p.client, &raw_read, &raw_written);
    EXPECT_EQ(queued_on(p.fds[0]), raw_written);

    // With the socket still full, more output makes no record.
    const std::string more(100, '+');
    buf_add(buf, more.data(), more.size());
    all += more;
    flushlen += more.size();
    const size_t queued = buf_datalen(buf);
    EXPECT_EQ(ZUB_TLS_WANT_WRITE, buf_flush_to_tls(buf, p.client, flushlen, &flushlen));
    EXPECT_EQ(queued, buf_datalen(buf));

    buf_t *in = buf_new();
    size_t on_wire = raw_written;
    int w = ZUB_TLS_WANT_WRITE;
    for (int round = 0; round < 10000 && (buf_datalen(in) < all.size() || w < 0); ++round) {
      while (buf_read_from_tls(in, p.server, 1 << 16) > 0) {
      }
      w = buf_flush_to_tls(buf, p.client, flushlen, &flushlen);
      ASSERT_TRUE(w >= 0 || w == ZUB_TLS_WANT_WRITE) << w;
      // A flush that reports bytes left nothing behind.
      if (w >= 0) {
        EXPECT_EQ(0, zub_tls_holds_unsent_output(p.client));
      }
      zub_tls_get_n_raw_bytes(p.client, &raw_read, &raw_written);
      on_wire += raw_written;
    }
    EXPECT_TRUE(contents(in) == all);
    EXPECT_EQ(0u, buf_datalen(buf));
    EXPECT_EQ(0, zub_tls_holds_unsent_output(p.client));
    zub_tls_get_n_raw_bytes(p.server, &raw_read, &raw_written);
    EXPECT_EQ(on_wire, raw_read);
    buf_free(in);
  }
}

// A send that fails at the end of a flush fails the flush as a write that
// failed inside the library does, logged the same way.
TEST_F(BufTlsTest, AFailedSendFailsTheFlush)
{
  const struct {
    int chunks;
  } cases[] = {{1}, {12}};  // records still collected, and past the writer's room
  for (const auto &c : cases) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    buf_clear(buf);
    for (int i = 0; i < c.chunks; ++i)
      add_exact_chunk(buf, std::string(4000, 'x'));
    shutdown(p.fds[0], SHUT_RD);  // the peer takes nothing more
    LogCapture log;
    size_t flushlen = buf_datalen(buf);
    EXPECT_EQ(zub_errno_to_tls_error(EPIPE), buf_flush_to_tls(buf, p.client, flushlen, &flushlen))
        << c.chunks;
    EXPECT_TRUE(log.contains("TLS error: <syscall error while writing> (errno=" +
                             std::to_string(EPIPE)))
        << c.chunks;
  }
}

// A flush cut short by its allowance, on a connection that flushes again
// while bytes remain, leaves its records for the next flush: nothing is
// sent while they fill at most half the writer, and they leave in one send
// with the records of the flush that empties what may be flushed. A plain
// flush, and records too many to wait, go at once; all arrive in order.
TEST_F(BufTlsTest, ACutShortFlushLeavesItsRecordsForTheNext)
{
  Pair p;
  ASSERT_TRUE(p.handshake());
  BIO *w = SSL_get_wbio(p.client->ssl);
  uint64_t before = 0, after = 0;
  std::string data(3 * 4096, '\0');
  crypto_rand(data.data(), data.size());
  buf_add(buf, data.data(), data.size());
  size_t flushlen = buf_datalen(buf);

  ASSERT_TRUE(zub_tls_writer_sent(w, &before));
  for (int cut_short = 0; cut_short < 2; ++cut_short) {
    EXPECT_EQ(4096, buf_flush_to_tls_with_more(buf, p.client, 4096, &flushlen));
    ASSERT_TRUE(zub_tls_writer_sent(w, &after));
    EXPECT_EQ(before, after);
    EXPECT_TRUE(zub_tls_holds_unsent_output(p.client));
  }
  EXPECT_EQ(4096, buf_flush_to_tls_with_more(buf, p.client, 4096, &flushlen));
  ASSERT_TRUE(zub_tls_writer_sent(w, &after));
  EXPECT_GT(after, before + data.size());
  EXPECT_FALSE(zub_tls_holds_unsent_output(p.client));
  EXPECT_EQ(0u, flushlen);

  // A plain flush never keeps its records.
  buf_add(buf, data.data(), 8192);
  flushlen = buf_datalen(buf);
  EXPECT_EQ(4096, buf_flush_to_tls(buf, p.client, 4096, &flushlen));
  EXPECT_FALSE(zub_tls_holds_unsent_output(p.client));
  // Nor does one whose records fill more than half the writer.
  std::string big(ZUB_TLS_RECORDS_BUFFER_LEN, 'b');
  buf_add(buf, big.data(), big.size());
  flushlen = buf_datalen(buf);
  EXPECT_GT(buf_flush_to_tls_with_more(buf, p.client, ZUB_TLS_RECORDS_BUFFER_LEN / 2 + 4096,
                                       &flushlen),
            0);
  EXPECT_FALSE(zub_tls_holds_unsent_output(p.client));
  while (flushlen)
    ASSERT_GT(buf_flush_to_tls_with_more(buf, p.client, flushlen, &flushlen), 0);
  EXPECT_FALSE(zub_tls_holds_unsent_output(p.client));

  buf_t *in = buf_new();
  const std::string want = data + data.substr(0, 8192) + big;
  for (int i = 0; i < 1000 && buf_datalen(in) < want.size(); ++i) {
    const int r = buf_read_from_tls(in, p.server, 65536);
    ASSERT_TRUE(r >= 0 || r == ZUB_TLS_WANT_READ) << r;
  }
  EXPECT_TRUE(contents(in) == want);
  buf_free(in);
}

// A receive that fills the reader says more may wait on the socket; one
// that takes what is left says not.
TEST_F(BufTlsTest, AFullReceiveSaysMoreMayWait)
{
  Pair p(1 << 20);
  ASSERT_TRUE(p.handshake());
  EXPECT_FALSE(zub_tls_socket_may_hold_more(p.server));
  const std::string data(3 * ZUB_TLS_RECORDS_BUFFER_LEN, 'm');
  buf_add(buf, data.data(), data.size());
  size_t flushlen = buf_datalen(buf);
  while (flushlen)
    ASSERT_GT(buf_flush_to_tls(buf, p.client, flushlen, &flushlen), 0);
  buf_t *in = buf_new();
  ASSERT_GT(buf_read_from_tls(in, p.server, 16384), 0);
  EXPECT_TRUE(zub_tls_socket_may_hold_more(p.server));
  for (int i = 0; i < 100 && buf_datalen(in) < data.size(); ++i)
    ASSERT_GT(buf_read_from_tls(in, p.server, 65536), 0);
  EXPECT_EQ(buf_datalen(in), data.size());
  EXPECT_FALSE(zub_tls_socket_may_hold_more(p.server));
  buf_free(in);
}
