/*
 * Takes the process-wide hash key through set, use, unset and set again, and expects an abort when
 * it is used unset or set twice.
 */
#include "lib/ctime/siphash_global.h"

#include <gtest/gtest.h>

TEST(SipHashGlobal, KeyLifecycle)
{
  const char text[] = "digestmap key";
  EXPECT_DEATH(siphash24g(text, sizeof(text)), "the_siphash_key_is_set");

  const sipkey key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  siphash_set_global_key(&key);
  EXPECT_EQ(siphash24g(text, sizeof(text)), siphash24(text, sizeof(text), &key));
  EXPECT_EQ(siphash24g(text, sizeof(text)), siphash24g(text, sizeof(text)));
  EXPECT_DEATH(siphash_set_global_key(&key), "! the_siphash_key_is_set");

  siphash_unset_global_key();
  EXPECT_DEATH(siphash24g(text, sizeof(text)), "the_siphash_key_is_set");
  // A new key may be set once the old one is gone.
  const sipkey other = {1, 2};
  siphash_set_global_key(&other);
  EXPECT_NE(siphash24g(text, sizeof(text)), siphash24(text, sizeof(text), &key));
  // The key outlives the test, so leaving it set would make a later set call in this process
  // abort.
  siphash_unset_global_key();
}
