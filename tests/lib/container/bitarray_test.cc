#include "lib/container/bitarray.h"

#include <gtest/gtest.h>

namespace {

TEST(Bitarray, LayoutAndBits)
{
  bitarray_t *ba = bitarray_init_zero(33);  // two words
  for (int i = 0; i < 64; ++i)
    EXPECT_FALSE(bitarray_is_set(ba, i));
  bitarray_set(ba, 32);
  EXPECT_EQ(ba[0], 0u);
  EXPECT_EQ(ba[1], 1u);  // bit 32 is bit 0 of the second word
  bitarray_set(ba, 31);
  EXPECT_EQ(ba[0], 0x80000000u);
  EXPECT_TRUE(bitarray_is_set(ba, 31));
  EXPECT_TRUE(bitarray_is_set(ba, 32));
  EXPECT_FALSE(bitarray_is_set(ba, 30));
  bitarray_free(ba);
  EXPECT_EQ(ba, nullptr);
  bitarray_free(ba);  // null is fine
}

}  // namespace
