#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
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

// Records that arrive together are taken off the socket in one receive; a
// read limited to part of them leaves the rest with the connection, which
// says so, and the next read gets them with nothing more on the socket.
TEST_F(BufTlsTest, RecordsThatArriveTogetherAreAllRead)
{
  const struct {
    size_t at_most;
  } cases[] = {{100000}, {7000}, {3000}, {1}};
  for (const auto &c : cases) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    buf_clear(buf);
    std::string sent;
    for (int i = 0; i < 5; ++i) {
      const std::string record(3000, char('A' + i));
      ASSERT_EQ(3000, zub_tls_write(p.server, record.data(), record.size()));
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
