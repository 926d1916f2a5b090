/*
 * Checks that memwipe overwrites a whole buffer and takes a null pointer when the length is zero.
 */
#include "lib/crypt_ops/crypto_util.h"

#include <gtest/gtest.h>

TEST(Memwipe, FillsWithLowByte)
{
  unsigned char buf[40];
  // 0x1FF has to act as 0xFF, as with memset.
  for (int byte : {0xAA, 0x1FF, 0}) {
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
  EXPECT_DEATH(memwipe(nullptr, 0, 1), "Assertion mem != NULL failed");
}
