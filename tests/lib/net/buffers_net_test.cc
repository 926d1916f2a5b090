#include "lib/net/buffers_net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/net/net_test_util.h"
#include "lib/net/socket.h"


namespace {

std::string pattern(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char((i * 131 + seed) & 0xff);
  return s;
}

std::string contents(buf_t *buf)
{
  std::string s(buf_datalen(buf), '\0');
  buf_peek(buf, s.data(), s.size());
  return s;
}

int count_chunks(const buf_t *buf)
{
  int n = 0;
  for (const chunk_t *c = buf->head; c; c = c->next)
    ++n;
  return n;
}

// A non-blocking stream pair: [0] is read by the code under test, [1] is
// the peer.
class BufSocketTest : public testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(zub_socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(set_socket_nonblocking(fds[0]), 0);
    ASSERT_EQ(set_socket_nonblocking(fds[1]), 0);
    buf = buf_new();
  }
  void TearDown() override
  {
    buf_free(buf);
    for (int fd : fds)
      if (fd >= 0)
        zub_close_socket(fd);
  }
  void close_peer()
  {
    zub_close_socket(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
  buf_t *buf = nullptr;
};

}  // namespace

TEST_F(BufSocketTest, ReadsBytesThenEndOfFile)
{
  int eof = 0, err = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 4096, &eof, &err), 0);  // nothing yet
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 0, &eof, &err), 0);

  ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
  close_peer();
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 0, &eof, &err), 0);  // at_most 0 reads nothing
  EXPECT_EQ(buf_datalen(buf), 0u);
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 4096, &eof, &err), 10);
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(contents(buf), "0123456789");
  {
    LogCapture log;
    EXPECT_EQ(buf_read_from_socket(buf, fds[0], 4096, &eof, &err), 0);
    EXPECT_NE(net_test::text(log).find("Encountered eof on fd"), std::string::npos);
  }
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(buf_datalen(buf), 10u);
}

TEST_F(BufSocketTest, ReadStopsAtAtMost)
{
  const std::string data = pattern(100, 1);
  ASSERT_EQ(write(fds[1], data.data(), data.size()), 100);
  int eof = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 30, &eof, nullptr), 30);
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 1000, &eof, nullptr), 70);
  EXPECT_EQ(contents(buf), data);
  EXPECT_EQ(eof, 0);
}

TEST_F(BufSocketTest, ExactFillGoesRoundIntoANewChunk)
{
  ASSERT_EQ(buf_add(buf, "x", 1), 1);
  const size_t room = CHUNK_REMAINING_CAPACITY(buf->tail);
  ASSERT_GE(room, 8u);
  const std::string data = pattern(room + 500, 2);
  ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
  int eof = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 1 << 16, &eof, nullptr), int(data.size()));
  EXPECT_EQ(count_chunks(buf), 2);
  EXPECT_EQ(contents(buf), "x" + data);
}

TEST_F(BufSocketTest, SliverOfRoomIsNotUsed)
{
  ASSERT_EQ(buf_add(buf, "x", 1), 1);
  const size_t fill = CHUNK_REMAINING_CAPACITY(buf->tail) - 7;
  const std::string head = pattern(fill, 3);
  ASSERT_GE(buf_add(buf, head.data(), head.size()), 0);
  ASSERT_EQ(count_chunks(buf), 1);
  ASSERT_EQ(CHUNK_REMAINING_CAPACITY(buf->tail), 7u);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  int eof = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 4096, &eof, nullptr), 3);
  EXPECT_EQ(count_chunks(buf), 2);
  EXPECT_EQ(buf->head->datalen, 1 + fill);
  EXPECT_EQ(contents(buf), "x" + head + "abc");
}

TEST_F(BufSocketTest, ReadErrorIsReported)
{
  const int s = zub_open_socket(AF_INET, SOCK_STREAM, 0);  // never connected
  ASSERT_GE(s, 0);
  int eof = 0, err = 0;
  EXPECT_EQ(buf_read_from_socket(buf, s, 100, &eof, &err), -1);
  EXPECT_EQ(err, ENOTCONN);
  EXPECT_EQ(eof, 0);
  zub_close_socket(s);
}

TEST_F(BufSocketTest, ReadRefusesToPassIntMax)
{
  int eof = 0, err = 0;
  LogCapture log;
  buf->datalen = INT_MAX;  // only the length is looked at before refusing
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], 1, &eof, &err), -1);
  buf->datalen = 0;
  ASSERT_EQ(buf_add(buf, "0123456789", 10), 10);
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], size_t(INT_MAX) - 10, &eof, &err), -1);
  EXPECT_EQ(buf_read_from_socket(buf, fds[0], SIZE_MAX, &eof, &err), -1);
  EXPECT_NE(net_test::text(log).find("buf->datalen >= INT_MAX"), std::string::npos) << net_test::text(log);
  EXPECT_NE(net_test::text(log).find("buf->datalen >= INT_MAX - at_most"), std::string::npos);
  EXPECT_EQ(buf_datalen(buf), 10u);
}

TEST_F(BufSocketTest, FlushWritesAcrossChunksInOrder)
{
  const std::string data = pattern(20000, 4);
  for (size_t off = 0; off < data.size(); off += 1000)
    ASSERT_GE(buf_add(buf, data.data() + off, 1000), 0);
  ASSERT_GT(count_chunks(buf), 1);
  size_t flushlen = data.size();
  EXPECT_EQ(buf_flush_to_socket(buf, fds[1], data.size(), &flushlen), int(data.size()));
  EXPECT_EQ(flushlen, 0u);
  EXPECT_EQ(buf_datalen(buf), 0u);
  std::string got(data.size(), '\0');
  EXPECT_EQ(read_all_from_socket(fds[0], got.data(), got.size()), ssize_t(got.size()));
  EXPECT_TRUE(got == data);

  // Only sz of the ready bytes go.
  ASSERT_EQ(buf_add(buf, "abcdef", 6), 6);
  flushlen = 6;
  EXPECT_EQ(buf_flush_to_socket(buf, fds[1], 4, &flushlen), 4);
  EXPECT_EQ(flushlen, 2u);
  EXPECT_EQ(contents(buf), "ef");
  EXPECT_EQ(buf_flush_to_socket(buf, fds[1], 0, &flushlen), 0);
  EXPECT_EQ(contents(buf), "ef");
}

TEST_F(BufSocketTest, FlushStopsAtAFullSocket)
{
  const int small = 4096;
  ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const std::string data = pattern(1 << 20, 5);
  ASSERT_GE(buf_add(buf, data.data(), data.size()), 0);
  size_t flushlen = data.size();
  const int w = buf_flush_to_socket(buf, fds[1], data.size(), &flushlen);
  ASSERT_GT(w, 0);
  ASSERT_LT(size_t(w), data.size());
  EXPECT_EQ(flushlen, data.size() - size_t(w));
  EXPECT_EQ(buf_datalen(buf), data.size() - size_t(w));
  // Nothing more fits until the peer reads; the call says so with 0.
  EXPECT_EQ(buf_flush_to_socket(buf, fds[1], flushlen, &flushlen), 0);

  std::string got(size_t(w), '\0');
  EXPECT_EQ(read_all_from_socket(fds[0], got.data(), got.size()), w);
  EXPECT_TRUE(got == data.substr(0, size_t(w)));
  EXPECT_TRUE(contents(buf) == data.substr(size_t(w)));
}

TEST_F(BufSocketTest, FlushClampsBadLengths)
{
  ASSERT_EQ(buf_add(buf, "hello", 5), 5);
  size_t flushlen = 50;
  LogCapture log;
  EXPECT_EQ(buf_flush_to_socket(buf, fds[1], 40, &flushlen), 5);
  EXPECT_NE(net_test::text(log).find("*buf_flushlen > buf->datalen"), std::string::npos) << net_test::text(log);
  EXPECT_NE(net_test::text(log).find("sz > *buf_flushlen"), std::string::npos);
  EXPECT_EQ(flushlen, 0u);
  char got[5];
  EXPECT_EQ(read(fds[0], got, 5), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
}

TEST_F(BufSocketTest, FlushErrorIsReported)
{
  // Writing to a closed peer fails with EPIPE; the signal it would raise is
  // ignored by the daemon, so it is here too.
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  close_peer();
  ASSERT_EQ(buf_add(buf, "hello", 5), 5);
  size_t flushlen = 5;
  errno = 0;
  EXPECT_EQ(buf_flush_to_socket(buf, fds[0], 5, &flushlen), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(flushlen, 5u);
  EXPECT_EQ(buf_datalen(buf), 5u);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(BufSocketTest, FlushGoesPastEmptyChunks)
{
  // A read that fills its room exactly goes round and leaves an empty chunk
  // at the tail when the socket has nothing more; relinking such a buffer
  // into an output queue puts that chunk in front of later data.
  buf_t *in = buf_new();
  ASSERT_EQ(buf_add(in, "x", 1), 1);
  const std::string first = pattern(CHUNK_REMAINING_CAPACITY(in->tail), 6);
  ASSERT_EQ(write(fds[1], first.data(), first.size()), ssize_t(first.size()));
  int eof = 0;
  ASSERT_EQ(buf_read_from_socket(in, fds[0], 1 << 16, &eof, nullptr), int(first.size()));
  ASSERT_EQ(in->tail->datalen, 0u);
  buf_move_all(buf, in);
  ASSERT_EQ(buf_add(in, "later", 5), 5);
  buf_move_all(buf, in);
  buf_free(in);
  buf_assert_ok(buf);

  const std::string all = "x" + first + "later";
  size_t flushlen = buf_datalen(buf);
  EXPECT_EQ(buf_flush_to_socket(buf, fds[0], flushlen, &flushlen), int(all.size()));
  EXPECT_EQ(flushlen, 0u);
  EXPECT_EQ(buf_datalen(buf), 0u);
  std::string got(all.size(), '\0');
  EXPECT_EQ(read_all_from_socket(fds[1], got.data(), got.size()), ssize_t(got.size()));
  EXPECT_TRUE(got == all);
}

namespace {

// A queue whose chunks hold exactly the given sizes (0: an empty chunk), in
// order, filled from data.
void add_chunks(buf_t *buf, const std::vector<size_t> &sizes, const std::string &data)
{
  size_t off = 0;
  for (size_t n : sizes) {
    buf_t *piece = buf_new();
    if (n)
      ASSERT_EQ(buf_add(piece, data.data() + off, n), int(n));
    else
      buf_add_chunk_with_capacity(piece, 64, 0);
    buf_move_all(buf, piece);
    buf_free(piece);
    off += n;
  }
}

}  // namespace

TEST_F(BufSocketTest, FlushLimitAnywhereInTheChunks)
{
  struct Case {
    const char *what;
    std::vector<size_t> chunks;
    size_t sz;
  };
  const std::vector<size_t> many(40, 700);  // more than one call hands over
  const Case cases[] = {
      {"inside the first chunk", {3000, 2000}, 1000},
      {"on a chunk boundary", {3000, 2000, 500}, 5000},
      {"inside a later chunk, past an empty one", {3000, 0, 2000, 500}, 4000},
      {"one byte into the second chunk", {3000, 2000}, 3001},
      {"the whole queue", {1, 0, 2, 3, 0, 4096, 5}, 4107},
      {"across more chunks than one call takes", many, 40 * 700 - 123},
      {"all of more chunks than one call takes", many, 40 * 700},
  };
  for (const Case &c : cases) {
    size_t total = 0;
    for (size_t n : c.chunks)
      total += n;
    const std::string data = pattern(total, 7);
    add_chunks(buf, c.chunks, data);
    size_t flushlen = total;
    EXPECT_EQ(buf_flush_to_socket(buf, fds[1], c.sz, &flushlen), int(c.sz)) << c.what;
    EXPECT_EQ(flushlen, total - c.sz) << c.what;
    EXPECT_EQ(buf_datalen(buf), total - c.sz) << c.what;
    EXPECT_TRUE(contents(buf) == data.substr(c.sz)) << c.what;
    std::string got(c.sz, '\0');
    EXPECT_EQ(read_all_from_socket(fds[0], got.data(), got.size()), ssize_t(c.sz)) << c.what;
    EXPECT_TRUE(got == data.substr(0, c.sz)) << c.what;
    buf_clear(buf);
  }
}

TEST_F(BufSocketTest, PartialFlushesLeaveTheRestQueued)
{
  // A small send buffer takes part of a call's chunks, often ending inside
  // one; each flush must drain exactly what was sent.
  const int small = 4096;
  ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const std::vector<size_t> sizes(300, 1000);
  const std::string data = pattern(sizes.size() * 1000, 8);
  add_chunks(buf, sizes, data);
  size_t flushlen = data.size(), sent = 0;
  std::string got;
  bool partial = false;
  while (sent < data.size()) {
    const int w = buf_flush_to_socket(buf, fds[1], flushlen, &flushlen);
    ASSERT_GE(w, 0);
    sent += size_t(w);
    partial = partial || (w > 0 && sent < data.size());
    ASSERT_EQ(flushlen, data.size() - sent);
    ASSERT_EQ(buf_datalen(buf), data.size() - sent);
    std::string part(size_t(w), '\0');
    ASSERT_EQ(read_all_from_socket(fds[0], part.data(), part.size()), w);
    got += part;
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(buf->head, nullptr);
}
