/*
 * Checks the Bloom filter's sizing, its promise never to miss an added item, and its dependence on
 * the key. The tests hash 20-byte digests with SipHash under a 32-byte key, which the filter
 * splits into two 16-byte halves, and read the filter's mask, key and bit array directly.
 */
#include "lib/container/bloomfilt.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

uint64_t digest_hash(const sipkey *key, const void *item)
{
  return siphash24(item, 20, key);
}

struct digest {
  uint8_t d[20];
};

digest nth_digest(uint32_t i, uint8_t salt = 0)
{
  digest r{};
  memcpy(r.d, &i, sizeof(i));
  // The index fills the first four bytes and the salt the last, so digests with different salts
  // can never be equal.
  r.d[19] = salt;
  return r;
}

const uint8_t key_a[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t key_b[32] = {32, 31, 30};

TEST(Bloomfilt, Sizes)
{
  // The mask is the bit count minus one. The count is the smallest power of two above 16 bits per
  // element, and at least 32: 16 elements need 256 bits and get 512, while 1000 need 16000 and get
  // 16384.
  struct {
    int max_elements;
    uint32_t mask;
  } const cases[] = {{0, 31}, {1, 31}, {2, 63}, {3, 63}, {16, 511}, {31, 511}, {1000, 16383}};
  for (const auto &c : cases) {
    bloomfilt_t *bf = bloomfilt_new(c.max_elements, digest_hash, key_a);
    EXPECT_EQ(bf->mask, c.mask) << c.max_elements;
    bloomfilt_free(bf);
    EXPECT_EQ(bf, nullptr);
  }
  bloomfilt_t *bf = bloomfilt_new(5, digest_hash, key_a);
  EXPECT_EQ(0, memcmp(&bf->key[0], key_a, 16));
  EXPECT_EQ(0, memcmp(&bf->key[1], key_a + 16, 16));
  bloomfilt_free(bf);
  EXPECT_DEATH((void)bloomfilt_new(1 << 26, digest_hash, key_a), "max_elements");
}

TEST(Bloomfilt, NoFalseNegatives)
{
  const uint32_t n = 10000;
  bloomfilt_t *bf = bloomfilt_new(n, digest_hash, key_a);
  for (uint32_t i = 0; i < n; ++i) {
    const digest d = nth_digest(i);
    bloomfilt_add(bf, &d);
  }
  uint32_t false_pos = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const digest in = nth_digest(i), out = nth_digest(i, 1);
    ASSERT_EQ(bloomfilt_probably_contains(bf, &in), 1) << i;
    false_pos += bloomfilt_probably_contains(bf, &out);
  }
  // At 16 to 32 bits per element and four bits each the rate is well under 5%.
  EXPECT_LT(false_pos, n / 20);
  bloomfilt_free(bf);
}

TEST(Bloomfilt, KeysChangeBitPositions)
{
  bloomfilt_t *a = bloomfilt_new(100, digest_hash, key_a);
  bloomfilt_t *b = bloomfilt_new(100, digest_hash, key_b);
  const digest d = nth_digest(42);
  EXPECT_EQ(bloomfilt_probably_contains(a, &d), 0);
  bloomfilt_add(a, &d);
  bloomfilt_add(b, &d);
  EXPECT_EQ(bloomfilt_probably_contains(a, &d), 1);
  // The mask plus one is the size in bits, so this compares 2048 / 8 = 256 bytes for 100 elements.
  EXPECT_NE(0, memcmp(a->ba, b->ba, (a->mask + 1) / 8));
  bloomfilt_free(a);
  bloomfilt_free(b);
}

}  // namespace
