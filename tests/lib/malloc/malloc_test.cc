/*
 * Checks the allocation wrappers at their limits: sizes around the ceiling, products that
 * overflow, short and binary copies, and the wipe routine. The refusals are fatal, so they run as
 * death tests, where a child process dies and its stderr is matched against a regex.
 */
#include "lib/malloc/malloc.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Malloc, CeilingIsRawAssertion)
{
  EXPECT_DEATH((void)zub_malloc_(SIZE_T_CEILING), "Raw assertion failed at .*: size < SIZE_T_CEILING");
  EXPECT_DEATH((void)zub_realloc_(nullptr, SIZE_T_CEILING), "size < SIZE_T_CEILING");
}

TEST(Malloc, LargestRequestReachesSystemAllocator)
{
  // Passes the ceiling check, so the refusal comes from the system allocator.
  EXPECT_DEATH((void)zub_malloc_(SIZE_T_CEILING - 1), "Out of memory on malloc\\(\\). Dying.");
}

TEST(Malloc, CallocOverflowDiesOnMultiplication)
{
  // With a 64-bit size_t, 2^32 * 2^32 wraps to 0, so an unchecked product would pass as a tiny
  // request.
  const size_t big = size_t(1) << 32;
  EXPECT_DEATH((void)zub_calloc_(big, big), "size_mul_check\\(nmemb, size\\)");
  EXPECT_DEATH((void)zub_reallocarray_(nullptr, big, big), "size_mul_check\\(sz1, sz2\\)");
  void *p = zub_calloc_(0, 1000);
  EXPECT_NE(p, nullptr);
  zub_free(p);
  EXPECT_EQ(p, nullptr);
}

TEST(Malloc, SizeMulCheck)
{
  // (2^32 - 1)^2 is 2^64 - 2^33 + 1, which still fits.
  EXPECT_TRUE(size_mul_check(0xffffffff, 0xffffffff));
  EXPECT_TRUE(size_mul_check(SIZE_MAX, 0));
  EXPECT_TRUE(size_mul_check(SIZE_MAX, 1));
  EXPECT_TRUE(size_mul_check(size_t(1) << 32, size_t(1) << 31));
  EXPECT_FALSE(size_mul_check(size_t(1) << 32, size_t(1) << 32));
  EXPECT_FALSE(size_mul_check(SIZE_MAX, 2));
}

TEST(Malloc, StringCopies)
{
  // The buffer holds n + 1 = 6 bytes, zero-filled after "ab", so comparing all six is valid.
  char *a = zub_strndup("ab", 5);
  EXPECT_EQ(0, memcmp(a, "ab\0\0\0\0", 6));
  zub_free(a);
  char *b = zub_strndup("abcdef", 3);
  EXPECT_STREQ(b, "abc");
  zub_free(b);
  char *c = zub_memdup_nulterm("a\0bc", 4);
  EXPECT_EQ(0, memcmp(c, "a\0bc\0", 5));
  zub_free(c);
  char *d = zub_strdup("hello");
  EXPECT_STREQ(d, "hello");
  zub_free(d);
  void *z = zub_malloc_zero(64);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(static_cast<unsigned char *>(z)[i], 0);
  zub_free(z);
  zub_free_(nullptr);
}

TEST(Malloc, MemdupReportsLengthBeforeMissingSource)
{
  // Both arguments are bad here, so the message shows which check comes first.
  EXPECT_DEATH((void)zub_memdup_(nullptr, SIZE_T_CEILING), "len < SIZE_T_CEILING");
  EXPECT_DEATH((void)zub_memdup_(nullptr, 4), ": mem");
}

TEST(Memwipe, FillsWithLowByte)
{
  unsigned char buf[40];
  for (int byte : {0xAA, 0x1FF, 0}) {
    // The prefill differs from 0xAA, 0xFF and 0, so an unwritten byte shows.
    for (auto &b : buf)
      b = 0x5c;
    memwipe(buf, byte, sizeof(buf));
    for (auto b : buf)
      ASSERT_EQ(b, byte & 0xff);
  }
}

TEST(Memwipe, NullOnlyWhenEmpty)
{
  memwipe(nullptr, 0, 0);
  EXPECT_DEATH(memwipe(nullptr, 0, 1), "Raw assertion failed at .*: mem != NULL");
}
