#include "lib/buf/buffers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/buf/buffers_internal.h"
#include "lib/time/compat_time.h"

namespace {

// Every test must leave the process-wide chunk total where it found it.
class Buf : public testing::Test {
protected:
  void SetUp() override { baseline_ = buf_get_total_allocation(); }
  void TearDown() override { EXPECT_EQ(buf_get_total_allocation(), baseline_); }
  size_t baseline_ = 0;
};

using BufDeath = Buf;

std::string contents(const buf_t *buf)
{
  size_t len = 0;
  char *s = buf_extract(buf, &len);
  std::string r(s, len);
  zub_free(s);
  return r;
}

std::vector<size_t> chunk_allocs(const buf_t *buf)
{
  std::vector<size_t> v;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next)
    v.push_back(ch->DBG_alloc);
  return v;
}

std::string pattern(size_t n, unsigned seed = 0)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

// Builds a buffer whose data is split over chunks at the given sizes.
buf_t *buf_from_pieces(const std::vector<std::string> &pieces, size_t capacity = 0)
{
  buf_t *buf = capacity ? buf_new_with_capacity(capacity) : buf_new();
  for (const auto &p : pieces) {
    buf_add_chunk_with_capacity(buf, p.size(), 0);
    memcpy(CHUNK_WRITE_PTR(buf->tail), p.data(), p.size());
    buf->tail->datalen += p.size();
    buf->datalen += p.size();
  }
  buf_assert_ok(buf);
  return buf;
}

TEST_F(Buf, PreferredChunkSize)
{
  const struct {
    size_t target, alloc;
  } cases[] = {
      {0, 256},         {1, 256},         {208, 256},       {209, 512},     {464, 512},
      {465, 1024},      {4048, 4096},     {4049, 8192},     {32720, 32768}, {32721, 65536},
      {65487, 65536},   {65488, 65536},   {65489, 65537},   {100000, 100048},
  };
  for (const auto &c : cases)
    EXPECT_EQ(buf_preferred_chunk_size(c.target), c.alloc) << "target " << c.target;
}

TEST_F(Buf, ChunkCapacityTable)
{
  const struct {
    size_t default_target; // 0: plain buf_new
    size_t capacity;
    int capped;
    size_t alloc;
  } cases[] = {
      {0, 0, 1, 4096},      {0, 4047, 0, 4096},   {0, 4048, 0, 4096},  {0, 4049, 0, 8192},
      {0, 70000, 1, 65536}, {0, 70000, 0, 70048}, {0, 65488, 1, 65536}, {0, 65489, 1, 65536},
      {100, 10, 1, 256},    {100, 300, 1, 512},   {5000, 100, 0, 8192},
  };
  for (const auto &c : cases) {
    buf_t *buf = c.default_target ? buf_new_with_capacity(c.default_target) : buf_new();
    const size_t before = buf_get_total_allocation();
    chunk_t *ch = buf_add_chunk_with_capacity(buf, c.capacity, c.capped);
    EXPECT_EQ(ch->DBG_alloc, c.alloc) << "capacity " << c.capacity;
    EXPECT_EQ(ch->memlen, c.alloc - CHUNK_OVERHEAD);
    EXPECT_EQ(ch->datalen, 0u);
    EXPECT_EQ(ch->data, ch->mem);
    EXPECT_EQ(buf->head, ch);
    EXPECT_EQ(buf->tail, ch);
    EXPECT_EQ(buf_allocation(buf), c.alloc);
    EXPECT_EQ(buf_slack(buf), c.alloc - CHUNK_OVERHEAD);
    EXPECT_EQ(buf_get_total_allocation() - before, c.alloc);
    uint32_t trailer;
    memcpy(&trailer, ch->mem + ch->memlen, sizeof(trailer));
    EXPECT_EQ(trailer, 0u);
    buf_assert_ok(buf);
    buf_free(buf);
    EXPECT_EQ(buf, nullptr);
  }
  buf_t *b = buf_new();
  EXPECT_EQ(buf_get_default_chunk_size(b), 4096u);
  buf_free(b);
  b = buf_new_with_capacity(10000);
  EXPECT_EQ(buf_get_default_chunk_size(b), 16384u);
  buf_free(b);
  buf_free_(nullptr);
}

TEST_F(Buf, AddLayout)
{
  const struct {
    std::vector<size_t> adds;
    std::vector<size_t> allocs;
  } cases[] = {
      {{0}, {}},
      {{10}, {4096}},
      {{10000}, {16384}},
      {{100000}, {65536, 65536}},
      // The tail is filled first, then one chunk takes the rest.
      {{100, 10000}, {4096, 8192}},
      {{4048, 1}, {4096, 4096}},
      {{4047, 1}, {4096}},
      // Cell-sized pieces split between what the tail has left and a new chunk.
      {{4000, 100}, {4096, 4096}},
      {{3534, 514, 514}, {4096, 4096}},
      {{4048, 2048}, {4096, 4096}},
      {{4047, 2048, 2048}, {4096, 4096, 4096}},
      {{4000, 2049}, {4096, 4096}},
      {{4000, 4048}, {4096, 4096}},
  };
  for (const auto &c : cases) {
    buf_t *buf = buf_new();
    std::string model;
    for (size_t n : c.adds) {
      const std::string s = pattern(n, unsigned(model.size()));
      EXPECT_EQ(buf_add(buf, s.data(), n), int(model.size() + n));
      model += s;
    }
    EXPECT_EQ(chunk_allocs(buf), c.allocs);
    EXPECT_EQ(contents(buf), model);
    buf_assert_ok(buf);
    buf_free(buf);
  }
}

// The first bytes added to an empty buffer take the chunk the sizing rule
// gives for them, whatever the buffer's chunk size, and land at the start of
// its storage; the total counts exactly that chunk.
TEST_F(Buf, FirstAddToEmptyBufferTakesTheRuleChunk)
{
  const struct {
    size_t default_target; // 0: plain buf_new
    size_t len;
    std::vector<size_t> allocs;
  } cases[] = {
      {0, 1, {4096}},       {0, 2048, {4096}},     {0, 2049, {4096}},     {0, 4047, {4096}},
      {0, 4048, {4096}},    {0, 4049, {8192}},     {100, 207, {256}},     {100, 208, {256}},
      {100, 209, {512}},    {10000, 2048, {16384}}, {10000, 2049, {16384}}, {300, 1, {512}},
  };
  for (const auto &c : cases) {
    buf_t *buf = c.default_target ? buf_new_with_capacity(c.default_target) : buf_new();
    const size_t before = buf_get_total_allocation();
    const std::string s = pattern(c.len, unsigned(c.len));
    EXPECT_EQ(buf_add(buf, s.data(), c.len), int(c.len));
    EXPECT_EQ(chunk_allocs(buf), c.allocs) << c.default_target << " " << c.len;
    EXPECT_EQ(buf->head->data, buf->head->mem);
    EXPECT_EQ(buf->head->datalen, c.len);
    EXPECT_EQ(buf_get_total_allocation() - before, buf_allocation(buf));
    EXPECT_EQ(contents(buf), s);
    buf_assert_ok(buf);
    buf_drain(buf, c.len);
    EXPECT_EQ(buf->head, nullptr);
    EXPECT_EQ(buf_get_total_allocation(), before);
    buf_free(buf);
  }
}

TEST_F(Buf, SizeRefusalsChangeNothing)
{
  buf_t *buf = buf_new();
  buf_add_string(buf, "abc");
  // Lengths that reach INT_MAX, including ones that would wrap the check.
  for (size_t len : {size_t(INT_MAX), size_t(INT_MAX) - 2, (size_t(1) << 32) + 5, SIZE_MAX})
    EXPECT_EQ(buf_add(buf, "x", len), -1) << len;
  EXPECT_EQ(contents(buf), "abc");
  buf_assert_ok(buf);

  buf_t *out = buf_new();
  for (size_t flush : {size_t(INT_MAX), SIZE_MAX}) {
    size_t flushlen = flush;
    EXPECT_EQ(buf_move_to_buf(out, buf, &flushlen), -1);
    EXPECT_EQ(flushlen, flush);
  }
  EXPECT_EQ(contents(buf), "abc");
  EXPECT_EQ(buf_datalen(out), 0u);

  // A destination already at the limit refuses (its length is faked).
  out->datalen = size_t(INT_MAX);
  size_t one = 1;
  EXPECT_EQ(buf_move_to_buf(out, buf, &one), -1);
  EXPECT_EQ(buf_add(out, "x", 1), -1);
  out->datalen = 0;
  EXPECT_EQ(buf_datalen(buf), 3u);
  buf_free(out);
  buf_free(buf);
}

TEST_F(Buf, DrainReleasesChunks)
{
  buf_t *buf = buf_new();
  const std::string s = pattern(10000);
  buf_add(buf, s.data(), 4048);            // fills one 4096 chunk exactly
  buf_add(buf, s.data() + 4048, 100);      // a second chunk
  ASSERT_EQ(chunk_allocs(buf).size(), 2u);
  buf_drain(buf, 10);
  EXPECT_EQ(buf->head->data, buf->head->mem + 10);
  buf_drain(buf, 4038); // exactly the rest of the head chunk
  EXPECT_EQ(chunk_allocs(buf).size(), 1u);
  EXPECT_EQ(buf->head, buf->tail);
  EXPECT_EQ(contents(buf), s.substr(4048, 100));
  buf_drain(buf, 100);
  EXPECT_EQ(buf->head, nullptr);
  EXPECT_EQ(buf->tail, nullptr);
  EXPECT_EQ(buf_datalen(buf), 0u);
  buf_drain(buf, 0);
  buf_assert_ok(buf);

  buf_add(buf, s.data(), 5000);
  char out[5000];
  EXPECT_EQ(buf_get_bytes(buf, out, 3000), 2000);
  EXPECT_EQ(std::string(out, 3000), s.substr(0, 3000));
  buf_clear(buf);
  EXPECT_EQ(buf_datalen(buf), 0u);
  EXPECT_EQ(buf->head, nullptr);
  EXPECT_EQ(buf_get_default_chunk_size(buf), 4096u);
  buf_free(buf);
}

TEST_F(Buf, GetLine)
{
  const struct {
    const char *data;
    size_t room;
    int rv;
    size_t len_after;
    const char *line;
    size_t left;
  } cases[] = {
      {"abc\n", 5, 1, 4, "abc\n", 0},
      {"abc\n", 4, -1, 5, nullptr, 4},
      {"abc", 10, 0, 10, nullptr, 3},
      {"\nx", 2, 1, 1, "\n", 1},
      {"\nx", 1, -1, 2, nullptr, 2},
      {"ab\ncd\n", 100, 1, 3, "ab\n", 3},
  };
  for (const auto &c : cases) {
    buf_t *buf = buf_new();
    buf_add_string(buf, c.data);
    char out[128];
    memset(out, 'Z', sizeof(out));
    size_t len = c.room;
    EXPECT_EQ(buf_get_line(buf, out, &len), c.rv) << c.data;
    EXPECT_EQ(len, c.len_after) << c.data;
    if (c.line) {
      EXPECT_STREQ(out, c.line);
    } else {
      EXPECT_EQ(out[0], 'Z');
    }
    EXPECT_EQ(buf_datalen(buf), c.left);
    buf_free(buf);
  }
}

TEST_F(Buf, GetLineAcrossChunks)
{
  buf_t *buf = buf_new();
  const std::string first = pattern(4048);
  buf_add(buf, first.data(), first.size());
  buf_add_string(buf, "tail\nrest");
  std::vector<char> out(8192);
  size_t len = out.size();
  EXPECT_EQ(buf_get_line(buf, out.data(), &len), 1);
  EXPECT_EQ(len, 4053u);
  EXPECT_EQ(std::string(out.data()), first + "tail\n");
  EXPECT_EQ(contents(buf), "rest");
  buf_free(buf);

  buf = buf_from_pieces({"ab", "\n", "c"});
  len = out.size();
  EXPECT_EQ(buf_get_line(buf, out.data(), &len), 1);
  EXPECT_STREQ(out.data(), "ab\n");
  buf_free(buf);
}

TEST_F(Buf, FindStringOffset)
{
  const struct {
    std::vector<std::string> pieces;
    const char *needle;
    int offset;
  } cases[] = {
      {{"hello world"}, "world", 6},
      {{"hello wo", "rld"}, "world", 6},      // straddles two chunks
      {{"w", "o", "r", "ld"}, "world", 0},    // over four chunks
      {{"wowor", "ld"}, "world", 2},          // first candidate fails
      {{"abc", "wor"}, "world", -1},          // start matches only at the end
      {{"abcwor"}, "world", -1},
      {{""}, "x", -1},
      {{"xx\r\n", "\r\n"}, "\r\n\r\n", 2},
      {{"aaaa"}, "a", 0},
      {{"abc", "", "def"}, "cd", 2},
  };
  for (const auto &c : cases) {
    buf_t *buf = buf_from_pieces(c.pieces);
    EXPECT_EQ(buf_find_string_offset(buf, c.needle, strlen(c.needle)), c.offset) << c.needle;
    buf_free(buf);
  }
}

TEST_F(Buf, PeekStartswith)
{
  buf_t *buf = buf_from_pieces({"GE", "T / HTTP/1.0\r\n"});
  EXPECT_EQ(buf_peek_startswith(buf, ""), 1);
  EXPECT_EQ(buf_peek_startswith(buf, "GET "), 1);
  EXPECT_EQ(buf_peek_startswith(buf, "GET / HTTP/1.0\r"), 1);
  EXPECT_EQ(buf_peek_startswith(buf, "POST"), 0);
  EXPECT_EQ(buf_peek_startswith(buf, "GET / HTTP/1.0\r\n"), 1); // 16 bytes: the limit
  EXPECT_EQ(buf_peek_startswith(buf, "GET / HTTP/1.0\r\nX"), 0); // 17: refused
  buf_drain(buf, buf_datalen(buf) - 2);
  EXPECT_EQ(buf_peek_startswith(buf, "\r\n\r"), 0); // not enough data
  buf_free(buf);
}

TEST_F(Buf, Pullup)
{
  const char *p = reinterpret_cast<const char *>(1);
  size_t n = 99;
  buf_t *buf = buf_new();
  buf_pullup(buf, 10, &p, &n);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);

  // Already contiguous: nothing moves.
  buf_add_string(buf, "abcdef");
  buf_pullup(buf, 4, &p, &n);
  EXPECT_EQ(p, buf->head->data);
  EXPECT_EQ(n, 6u);
  buf_free(buf);

  // Fits the head chunk's storage after repacking (256-byte chunks).
  buf = buf_from_pieces({std::string(208, 'a'), "bcd", "efg"}, 1);
  buf_drain(buf, 150);
  chunk_t *head = buf->head;
  ASSERT_EQ(head->memlen, 208u);
  buf_pullup(buf, 63, &p, &n);
  EXPECT_EQ(buf->head, head);
  EXPECT_EQ(p, head->mem);
  EXPECT_EQ(std::string(p, n), std::string(58, 'a') + "bcdef");
  EXPECT_EQ(contents(buf), std::string(58, 'a') + "bcdefg");
  buf_assert_ok(buf);
  buf_free(buf);

  // Larger than the head's storage: it grows, consuming whole chunks.
  const std::string big = pattern(30000);
  buf = buf_new();
  for (size_t off = 0; off < big.size(); off += 1000) {
    buf_add_chunk_with_capacity(buf, 0, 1);
    buf_add(buf, big.data() + off, 1000);
  }
  const size_t before = buf_get_total_allocation();
  buf_pullup(buf, 12345, &p, &n);
  EXPECT_GE(n, 12345u);
  EXPECT_EQ(std::string(p, 12345), big.substr(0, 12345));
  EXPECT_EQ(buf->head->DBG_alloc, buf_preferred_chunk_size(12345));
  EXPECT_EQ(buf_datalen(buf), big.size());
  EXPECT_EQ(contents(buf), big);
  EXPECT_LT(buf_get_total_allocation(), before); // whole chunks were released
  EXPECT_EQ(buf_get_total_allocation(), baseline_ + buf_allocation(buf));
  buf_assert_ok(buf);

  // Asking for more than is held gives everything, and the tail moves.
  buf_pullup(buf, 1u << 20, &p, &n);
  EXPECT_EQ(n, big.size());
  EXPECT_EQ(buf->head, buf->tail);
  EXPECT_EQ(std::string(p, n), big);
  buf_assert_ok(buf);
  buf_free(buf);
}

TEST_F(Buf, MoveAll)
{
  buf_t *dst = buf_new();
  buf_t *src = buf_new();
  buf_add_string(dst, "keep");
  chunk_t *dst_tail = dst->tail;
  buf_move_all(dst, src);
  buf_move_all(dst, nullptr);
  EXPECT_EQ(dst->tail, dst_tail);
  EXPECT_EQ(contents(dst), "keep");

  const std::string s = pattern(9000);
  buf_add(src, s.data(), s.size());
  chunk_t *src_head = src->head;
  chunk_t *src_tail = src->tail;
  const size_t total = buf_get_total_allocation();
  buf_move_all(dst, src);
  EXPECT_EQ(dst_tail->next, src_head); // relinked, not copied
  EXPECT_EQ(dst->tail, src_tail);
  EXPECT_EQ(buf_get_total_allocation(), total);
  EXPECT_EQ(contents(dst), "keep" + s);
  EXPECT_EQ(src->head, nullptr);
  EXPECT_EQ(src->tail, nullptr);
  EXPECT_EQ(buf_datalen(src), 0u);
  buf_assert_ok(dst);
  buf_assert_ok(src);

  // Into an empty destination.
  buf_move_all(src, dst);
  EXPECT_EQ(src->head, dst_tail);
  EXPECT_EQ(contents(src), "keep" + s);
  buf_free(src);
  buf_free(dst);
}

TEST_F(Buf, MoveToBuf)
{
  buf_t *src = buf_new();
  buf_t *dst = buf_new();
  const std::string s = pattern(12000);
  buf_add(src, s.data(), s.size());
  size_t flushlen = 10000;
  EXPECT_EQ(buf_move_to_buf(dst, src, &flushlen), 10000);
  EXPECT_EQ(flushlen, 0u);
  EXPECT_EQ(contents(dst), s.substr(0, 10000));
  EXPECT_EQ(contents(src), s.substr(10000));
  // Pieces of 4096, 4096 and 1808 land as separate appends.
  EXPECT_EQ(chunk_allocs(dst), (std::vector<size_t>{8192, 4096}));

  flushlen = 5000; // more than the source holds
  EXPECT_EQ(buf_move_to_buf(dst, src, &flushlen), 2000);
  EXPECT_EQ(flushlen, 3000u);
  EXPECT_EQ(contents(dst), s);
  EXPECT_EQ(buf_datalen(src), 0u);
  buf_assert_ok(src);
  buf_assert_ok(dst);
  buf_free(src);
  buf_free(dst);

  // A source over many chunks, with empty ones in front of and between data.
  src = buf_from_pieces({"", pattern(5000, 1), "", "", "ab", pattern(300, 2), ""});
  dst = buf_new();
  const std::string all = contents(src);
  flushlen = all.size() - 1;
  EXPECT_EQ(buf_move_to_buf(dst, src, &flushlen), int(all.size() - 1));
  EXPECT_EQ(flushlen, 0u);
  EXPECT_EQ(contents(dst), all.substr(0, all.size() - 1));
  EXPECT_EQ(contents(src), all.substr(all.size() - 1));
  buf_assert_ok(src);
  buf_assert_ok(dst);
  buf_free(src);
  buf_free(dst);
}

TEST_F(Buf, CopyKeepsLayout)
{
  buf_t *buf = buf_from_pieces({"abc", pattern(5000), "xyz"});
  buf_drain(buf, 2);
  buf->head->inserted_time = 1234;
  const size_t before = buf_get_total_allocation();
  buf_t *copy = buf_copy(buf);
  EXPECT_EQ(buf_get_total_allocation() - before, buf_allocation(buf));
  EXPECT_EQ(contents(copy), contents(buf));
  EXPECT_EQ(chunk_allocs(copy), chunk_allocs(buf));
  EXPECT_EQ(copy->head->data - copy->head->mem, 2);
  EXPECT_EQ(copy->head->inserted_time, 1234u);
  EXPECT_NE(copy->head, buf->head);
  buf_assert_ok(copy);

  buf_t *target = nullptr;
  EXPECT_EQ(buf_set_to_copy(&target, buf), 0);
  buf_add_string(target, "more");
  EXPECT_EQ(buf_set_to_copy(&target, copy), 0); // replaces the old one
  EXPECT_EQ(contents(target), contents(buf));

  buf_t *empty = buf_new_with_capacity(100);
  buf_t *empty_copy = buf_copy(empty);
  EXPECT_EQ(buf_datalen(empty_copy), 0u);
  EXPECT_EQ(buf_get_default_chunk_size(empty_copy), 256u);
  buf_assert_ok(empty_copy);
  for (buf_t *b : {buf, copy, target, empty, empty_copy})
    buf_free_(b);
}

TEST_F(Buf, PrintfAndExtract)
{
  buf_t *buf = buf_new();
  buf_add_printf(buf, "%s=%d;", "x", 42);
  buf_add_printf(buf, "%s", "");
  buf_add_string(buf, "end");
  size_t len = 0;
  char *s = buf_extract(buf, &len);
  EXPECT_EQ(len, 8u);
  EXPECT_STREQ(s, "x=42;end");
  zub_free(s);
  EXPECT_EQ(buf_datalen(buf), 8u);
  buf_clear(buf);
  s = buf_extract(buf, nullptr);
  EXPECT_STREQ(s, "");
  zub_free(s);
  buf_free(buf);
}

TEST_F(Buf, OldestChunkTimestamp)
{
  buf_t *buf = buf_new();
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf, 1000), 0u);

  // Each chunk is stamped with the coarse clock when it is added.
  monotime_enable_test_mocking();
  monotime_coarse_set_mock_time_nsec(INT64_C(10999999999));
  buf_add_string(buf, "x");
  monotime_coarse_set_mock_time_nsec(INT64_C(12000000000));
  buf_add(buf, pattern(5000).data(), 5000);
  monotime_disable_test_mocking();
  ASSERT_NE(buf->head, buf->tail);
  EXPECT_EQ(buf->head->inserted_time, 10483u);
  EXPECT_EQ(buf->tail->inserted_time, 12u * 953u);
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf, 10490), 7u);
  buf_drain(buf, 4048); // the whole first chunk
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf, 12u * 953u + 2), 2u);

  buf->head->inserted_time = 100;
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf, 350), 250u);
  buf->head->inserted_time = UINT32_MAX - 9;
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf, 5), 15u); // the stamp wrapped
  buf_free(buf);
}

// Released chunks are kept for reuse; one taken again must look new: empty,
// read position at the start, zero trailer, stamped when it is added again.
TEST_F(Buf, ReusedChunkStartsClean)
{
  buf_t *buf = buf_new();
  for (int round = 0; round < 3; ++round) {
    const std::string s = pattern(4048 * 3, unsigned(round));
    buf_add(buf, s.data(), s.size());
    for (chunk_t *ch = buf->head; ch; ch = ch->next)
      memset(ch->mem + ch->memlen, 0xff, 4); // a stray write past the storage
    buf_drain(buf, 4048 + 17);
    buf_get_bytes(buf, std::vector<char>(s.size()).data(), buf_datalen(buf));
    ASSERT_EQ(buf->head, nullptr);

    monotime_enable_test_mocking();
    monotime_coarse_set_mock_time_nsec(INT64_C(20000000000) + round * INT64_C(1000000000));
    buf_add(buf, "abc", 3);
    buf_add(buf, s.data(), 4045 + 4048); // fills the rest and one more chunk
    monotime_disable_test_mocking();
    uint32_t trailer;
    for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
      EXPECT_EQ(ch->DBG_alloc, 4096u);
      EXPECT_EQ(ch->memlen, 4048u);
      EXPECT_EQ(ch->inserted_time, uint32_t(20 + round) * 953u);
      memcpy(&trailer, ch->mem + ch->memlen, sizeof(trailer));
      EXPECT_EQ(trailer, 0u);
    }
    EXPECT_EQ(buf->head->data, buf->head->mem);
    EXPECT_EQ(chunk_allocs(buf).size(), 2u);
    EXPECT_EQ(contents(buf), "abc" + s.substr(0, 4045 + 4048));
    buf_assert_ok(buf);
    buf_clear(buf);
  }
  buf_free(buf);
}

// Each size keeps at most its limit of released chunks, whatever a burst
// releases at once; chunks taken back have their own size's capacity, and
// the process total counts only chunks in buffers. Chunks released on
// another thread stay that thread's.
TEST_F(Buf, KeptChunksBoundedPerSize)
{
  for (size_t alloc : {256u, 512u, 1024u, 2048u, 4096u, 8192u}) {
    SCOPED_TRACE(alloc);
    const unsigned limit = buf_kept_chunk_limit(alloc);
    const size_t burst = limit + 10;
    for (int round = 0; round < 2; ++round) {
      buf_t *buf = buf_new_with_capacity(alloc - CHUNK_OVERHEAD);
      for (size_t i = 0; i < burst; ++i) {
        chunk_t *ch = buf_add_chunk_with_capacity(buf, 1, 1);
        ASSERT_EQ(ch->DBG_alloc, alloc);
        ASSERT_EQ(ch->memlen, alloc - CHUNK_OVERHEAD);
        ASSERT_EQ(ch->datalen, 0u);
        ASSERT_EQ(ch->data, ch->mem);
        // Fill it, so that a chunk handed out twice would show.
        memset(ch->mem, int('a' + i % 26), ch->memlen);
        ch->datalen = ch->memlen;
        buf->datalen += ch->memlen;
      }
      EXPECT_EQ(buf_kept_chunk_count(alloc), 0u);
      EXPECT_EQ(buf_get_total_allocation(), baseline_ + burst * alloc);
      size_t i = 0;
      for (const chunk_t *ch = buf->head; ch; ch = ch->next, ++i)
        ASSERT_EQ(ch->mem[ch->memlen - 1], char('a' + i % 26));
      ASSERT_EQ(i, burst);
      buf_assert_ok(buf);
      buf_free(buf);
      EXPECT_EQ(buf_kept_chunk_count(alloc), limit);
      EXPECT_EQ(buf_get_total_allocation(), baseline_);
    }
  }
  EXPECT_LE(buf_kept_chunk_limit(4096), 64u);

  const unsigned kept_here = buf_kept_chunk_count(4096);
  unsigned kept_there = 0;
  std::thread([&] {
    buf_t *buf = buf_new();
    for (int i = 0; i < 3; ++i)
      buf_add(buf, pattern(4048).data(), 4048);
    buf_free(buf);
    kept_there = buf_kept_chunk_count(4096);
  }).join();
  EXPECT_EQ(kept_there, buf_kept_chunk_limit(4096) ? 3u : 0u);
  EXPECT_EQ(buf_kept_chunk_count(4096), kept_here);
}

// The warning is given once per process, so the case runs in a child
// process of its own, which has given none whatever ran here before; the
// child exits with the number of warnings it saw.
TEST_F(Buf, ReadPositionAtStorageEndWarnsOnce)
{
  EXPECT_EXIT(
      {
        buf_t *buf = buf_new();
        chunk_t *ch = buf_add_chunk_with_capacity(buf, 0, 0);
        ch->data = ch->mem + ch->memlen; // legal, but no producer should leave this
        testing::internal::CaptureStderr();
        buf_assert_ok(buf);
        buf_assert_ok(buf);
        const std::string text = testing::internal::GetCapturedStderr();
        int warnings = 0;
        for (size_t at = text.find("Invariant violation in buf"); at != std::string::npos;
             at = text.find("Invariant violation in buf", at + 1))
          ++warnings;
        fputs(text.c_str(), stderr);
        buf_free(buf);
        _exit(warnings);
      },
      testing::ExitedWithCode(1), "Invariant violation in buf");
}

TEST_F(BufDeath, BrokenCallsStop)
{
  buf_t *buf = buf_new();
  buf_add_string(buf, "abc");
  char out[8];
  EXPECT_DEATH(buf_drain(buf, 4), "buf->datalen >= n");
  EXPECT_DEATH(buf_peek(buf, out, 4), "string_len <= buf->datalen");
  EXPECT_DEATH(buf_move_all(nullptr, buf), "buf_out");
  EXPECT_DEATH((void)buf_extract(nullptr, nullptr), "buf");
  buf->magic = 0;
  EXPECT_DEATH(buf_assert_ok(buf), "buf->magic == BUFFER_MAGIC");
  buf->magic = BUFFER_MAGIC;
  buf->datalen = 4;
  EXPECT_DEATH(buf_assert_ok(buf), "total == buf->datalen");
  buf->datalen = 3;
  buf->head->DBG_alloc = 1;
  EXPECT_DEATH(buf_clear(buf), "CHUNK_ALLOC_SIZE\\(chunk->memlen\\) == chunk->DBG_alloc");
  buf->head->DBG_alloc = CHUNK_ALLOC_SIZE(buf->head->memlen);
  buf_free(buf);
}

// Random operations on two buffers checked against two strings.
TEST_F(Buf, RandomizedModel)
{
  std::mt19937 rng(20240611);
  auto rand_below = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  auto rand_len = [&]() -> size_t {
    switch (rng() % 4) {
    case 0:
      return rand_below(16);
    case 1:
      return rand_below(600);
    case 2:
      return rand_below(5000);
    default:
      return rand_below(70000);
    }
  };
  auto rand_data = [&](size_t n) {
    std::string s(n, '\0');
    for (auto &ch : s) {
      const unsigned r = rng() % 64;
      ch = r == 0 ? '\n' : char('a' + r % 4); // small alphabet: real search work
    }
    return s;
  };

  buf_t *bufs[2] = {buf_new(), buf_new_with_capacity(300)};
  std::string models[2];
  std::vector<char> scratch(1 << 18);

  auto check = [&](int i) {
    buf_assert_ok(bufs[i]);
    ASSERT_EQ(buf_datalen(bufs[i]), models[i].size());
    ASSERT_EQ(contents(bufs[i]), models[i]);
  };

  for (int step = 0; step < 3000; ++step) {
    const int i = int(rng() % 2);
    buf_t *b = bufs[i];
    std::string &m = models[i];
    const unsigned op = rng() % 11;
    SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
    switch (op) {
    case 0:
    case 1: {
      const std::string s = rand_data(rand_len());
      ASSERT_EQ(buf_add(b, s.data(), s.size()), int(m.size() + s.size()));
      m += s;
      break;
    }
    case 2: {
      const size_t n = rand_below(m.size() + 1);
      buf_drain(b, n);
      m.erase(0, n);
      break;
    }
    case 3: {
      const size_t want = rand_len();
      const char *p;
      size_t n;
      buf_pullup(b, want, &p, &n);
      const size_t expect = std::min(want, m.size());
      if (m.empty()) {
        ASSERT_EQ(p, nullptr);
      } else {
        ASSERT_GE(n, expect);
        ASSERT_EQ(std::string(p, n), m.substr(0, n));
        ASSERT_EQ(n, b->head->datalen);
      }
      break;
    }
    case 4: {
      size_t room = rand_below(300);
      const size_t nl = m.find('\n');
      const int rv = buf_get_line(b, scratch.data(), &room);
      if (nl == std::string::npos) {
        ASSERT_EQ(rv, 0);
      } else if (rv == -1) {
        ASSERT_EQ(room, nl + 2);
      } else {
        ASSERT_EQ(rv, 1);
        ASSERT_EQ(room, nl + 1);
        ASSERT_EQ(std::string(scratch.data()), m.substr(0, nl + 1));
        m.erase(0, nl + 1);
      }
      break;
    }
    case 5: {
      size_t flushlen = rand_len();
      const size_t moved = std::min(flushlen, m.size());
      ASSERT_EQ(buf_move_to_buf(bufs[1 - i], b, &flushlen), int(moved));
      models[1 - i] += m.substr(0, moved);
      m.erase(0, moved);
      check(1 - i);
      break;
    }
    case 6:
      buf_move_all(bufs[1 - i], b);
      models[1 - i] += m;
      m.clear();
      check(1 - i);
      break;
    case 7: {
      buf_t *copy = buf_copy(b);
      check(i);
      buf_assert_ok(copy);
      ASSERT_EQ(contents(copy), m);
      ASSERT_EQ(buf_allocation(copy), buf_allocation(b));
      buf_free(bufs[i]);
      bufs[i] = copy;
      break;
    }
    case 8: {
      const size_t n = rand_below(std::min(m.size(), scratch.size()) + 1);
      ASSERT_EQ(buf_get_bytes(b, scratch.data(), n), int(m.size() - n));
      ASSERT_EQ(std::string(scratch.data(), n), m.substr(0, n));
      m.erase(0, n);
      break;
    }
    case 9: {
      std::string needle;
      if (!m.empty() && rng() % 2) {
        const size_t at = rand_below(m.size());
        needle = m.substr(at, 1 + rand_below(8));
      } else {
        needle = rand_data(1 + rand_below(6));
      }
      const size_t found = m.find(needle);
      ASSERT_EQ(buf_find_string_offset(b, needle.data(), needle.size()),
                found == std::string::npos ? -1 : int(found));
      break;
    }
    default: {
      const size_t n = rand_below(std::min(m.size(), scratch.size()) + 1);
      buf_peek(b, scratch.data(), n);
      ASSERT_EQ(std::string(scratch.data(), n), m.substr(0, n));
      break;
    }
    }
    check(i);
    ASSERT_EQ(buf_get_total_allocation(),
              baseline_ + buf_allocation(bufs[0]) + buf_allocation(bufs[1]));
    if (m.size() > (1u << 18)) { // keep the run small
      buf_clear(bufs[i]);
      m.clear();
    }
  }
  buf_free(bufs[0]);
  buf_free(bufs[1]);
}

} // namespace
