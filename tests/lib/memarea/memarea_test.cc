/*
 * Exercises the arena allocator mainly through its two byte counters, which reveal when a chunk is
 * filled, added or given up. The tests fill chunks to exact sizes, clear and refill the area, and
 * overwrite the guard value behind a chunk to see that it is noticed.
 */
#include "lib/memarea/memarea.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Gives each test a fresh area and drops it in the destructor. A test that drops the area itself
// must store a new one in the member, or it would be dropped twice.
struct Area : testing::Test {
  memarea_t *area = memarea_new();
  ~Area() override { memarea_drop_all(area); }
  size_t allocated()
  {
    size_t a, u;
    memarea_get_stats(area, &a, &u);
    return a;
  }
  size_t used()
  {
    size_t a, u;
    memarea_get_stats(area, &a, &u);
    return u;
  }
};

TEST_F(Area, SmallAllocationsAreAlignedAndAdjacent)
{
  const size_t base = used();
  // A new area already counts 24 bytes as used, so a 4096-byte chunk has 4072 left for requests.
  EXPECT_EQ(base, 24u);
  char *z = static_cast<char *>(memarea_alloc(area, 0));
  // Even a request for 0 bytes takes one 8-byte step, so the next allocation gets a different
  // address.
  EXPECT_EQ(used(), base + 8);
  char *a = static_cast<char *>(memarea_alloc(area, 1));
  char *b = static_cast<char *>(memarea_alloc(area, 1));
  EXPECT_EQ(a - z, 8);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  EXPECT_TRUE(memarea_owns_ptr(area, a));
  int stack_var = 0;
  EXPECT_FALSE(memarea_owns_ptr(area, &stack_var));
  memarea_assert_ok(area);
}

TEST_F(Area, ChunkFillsExactlyThenGrows)
{
  (void)memarea_alloc(area, 4072);
  EXPECT_EQ(allocated(), 4096u);
  EXPECT_EQ(used(), 4096u);
  (void)memarea_alloc(area, 1);
  EXPECT_EQ(allocated(), 8192u);
  memarea_assert_ok(area);
}

TEST_F(Area, LargeRequestGetsOwnChunkBehindCurrent)
{
  char *small1 = static_cast<char *>(memarea_alloc(area, 16));
  void *big = memarea_alloc(area, 5000);
  // The oversized chunk is the request plus the same 24 bytes: 5000 + 24 = 5024.
  EXPECT_EQ(allocated(), 4096u + 5024u);
  char *small2 = static_cast<char *>(memarea_alloc(area, 16));
  EXPECT_EQ(small2 - small1, 16);  // still served from the first chunk
  EXPECT_TRUE(memarea_owns_ptr(area, big));
  memarea_assert_ok(area);
}

TEST_F(Area, StringCopies)
{
  EXPECT_STREQ(memarea_strndup(area, "abcdef", 3), "abc");
  EXPECT_STREQ(memarea_strndup(area, "ab", 10), "ab");
  EXPECT_STREQ(memarea_strdup(area, "hello"), "hello");
  const char bytes[] = {1, 0, 2};
  EXPECT_EQ(0, memcmp(memarea_memdup(area, bytes, 3), bytes, 3));
  auto *z = static_cast<unsigned char *>(memarea_alloc_zero(area, 100));
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(z[i], 0);
}

TEST_F(Area, ClearKeepsOnlyFirstChunk)
{
  void *p = memarea_alloc(area, 100);
  for (int i = 0; i < 10; ++i)
    (void)memarea_alloc(area, 1000);
  (void)memarea_alloc(area, 10000);
  memarea_clear(area);
  // The first chunk survives the clear, but p now lies beyond its used part and no longer counts
  // as owned.
  EXPECT_FALSE(memarea_owns_ptr(area, p));
  EXPECT_EQ(allocated(), 4096u);
  EXPECT_EQ(used(), 24u);
  memarea_assert_ok(area);
}

// A clear keeps the standard chunks for the next fill: the same fill takes
// as much memory again, and every piece of it is fresh and usable.
TEST_F(Area, ClearedChunksServeTheNextFill)
{
  for (int round = 0; round < 3; ++round) {
    std::vector<char *> got;
    for (int i = 0; i < 10; ++i) {
      got.push_back(static_cast<char *>(memarea_alloc(area, 1000)));
      memset(got.back(), 'a' + i, 1000);
    }
    (void)memarea_alloc(area, 10000);
    // Four 1000-byte pieces fit into 4072 bytes, so ten need three chunks (4 + 4 + 2); the large
    // request adds 10000 + 24.
    EXPECT_EQ(allocated(), 3u * 4096u + 10024u);
    // Checking the last bytes only after all allocations would expose pieces that overlap.
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(got[size_t(i)][999], 'a' + i);
    memarea_assert_ok(area);
    memarea_clear(area);
    EXPECT_EQ(allocated(), 4096u);
    EXPECT_EQ(used(), 24u);
  }
  // A dropped area's chunks serve the next area, which starts empty.
  memarea_drop_all(area);
  area = memarea_new();
  EXPECT_EQ(used(), 24u);
  EXPECT_EQ(allocated(), 4096u);
}

// An overrun of a chunk that a clear would keep is still caught there.
TEST_F(Area, OverrunOfAKeptChunkIsCaughtAtClear)
{
  (void)memarea_alloc(area, 4072);
  // The first chunk is exactly full, so this block starts a second one and ends right at its
  // sentinel.
  char *p = static_cast<char *>(memarea_alloc(area, 4072));
  EXPECT_DEATH(
      {
        p[4072] = 'x';
        memarea_clear(area);
      },
      "sent_val == SENTINEL_VAL");
}

TEST_F(Area, OverrunBreaksSentinel)
{
  char *p = static_cast<char *>(memarea_alloc(area, 4072));
  // The overrun happens in the child process, so the parent's area stays intact for the
  // destructor. One more byte does not fit the full chunk, and the sentinel is checked on the way
  // to a new one.
  EXPECT_DEATH(
      {
        p[4072] = 'x';  // first byte of the sentinel
        (void)memarea_alloc(area, 1);
      },
      "sent_val == SENTINEL_VAL");
}

}  // namespace
