#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/tls/buffers_tls.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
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
