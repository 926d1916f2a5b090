/*
 * Tests a Bloom filter that hashes with keys of its own. Digests that were added must be found,
 * others only rarely, and two sets with the same contents must differ in keys and bits. Random
 * digests feed both tests, so the limits leave room for chance.
 */
#include "lib/crypt_ops/digestset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/crypt_ops/crypto_rand.h"

namespace {

struct digest {
  uint8_t d[DIGEST_LEN];
};

std::vector<digest> random_digests(size_t n)
{
  std::vector<digest> v(n);
  crypto_rand(reinterpret_cast<char *>(v.data()), n * sizeof(digest));
  return v;
}

bool same_bits(const digestset_t *a, const digestset_t *b)
{
  // mask is the number of bits less one, so (mask + 1) / 8 is the size of the bit array in bytes.
  return a->mask == b->mask &&
         memcmp(a->ba, b->ba, (size_t(a->mask) + 1) / 8) == 0;
}

TEST(Digestset, NoFalseNegativesAndFewFalsePositives)
{
  for (int n : {0, 1, 1000, 20000}) {
    SCOPED_TRACE(n);
    digestset_t *set = digestset_new(n);
    std::vector<digest> in = random_digests(size_t(n)), out = random_digests(10000);
    // An empty filter has no bit set, so not even a chance hit is allowed here.
    for (const digest &d : out)
      ASSERT_EQ(digestset_probably_contains(set, d.d), 0);
    for (const digest &d : in)
      digestset_add(set, d.d);
    for (const digest &d : in)
      ASSERT_EQ(digestset_probably_contains(set, d.d), 1);
    // At 16 bits or more per digest and four probes, about 0.24% of other
    // digests are reported; 2% leaves room for chance only.
    int false_pos = 0;
    for (const digest &d : out)
      false_pos += digestset_probably_contains(set, d.d);
    EXPECT_LT(false_pos, 200);
    bloomfilt_free(set);
    EXPECT_EQ(set, nullptr);
  }
}

TEST(Digestset, EachSetHasItsOwnKeys)
{
  std::vector<digest> in = random_digests(100);
  digestset_t *a = digestset_new(100), *b = digestset_new(100);
  EXPECT_NE(memcmp(a->key, b->key, sizeof(a->key)), 0);
  for (const digest &d : in) {
    digestset_add(a, d.d);
    digestset_add(b, d.d);
  }
  // The keys decide which bits a digest sets, so the same 100 digests leave different patterns.
  EXPECT_FALSE(same_bits(a, b));
  for (const digest &d : in) {
    EXPECT_EQ(digestset_probably_contains(a, d.d), 1);
    EXPECT_EQ(digestset_probably_contains(b, d.d), 1);
  }
  // The hash reads exactly the 20 digest bytes.
  uint8_t buf[DIGEST_LEN + 1];
  memcpy(buf, in[0].d, DIGEST_LEN);
  buf[DIGEST_LEN] = 0;
  uint64_t h = bloomfilt_digest_hash(&a->key[0], buf);
  // Only the byte behind the digest changes, so a different hash would mean it was read.
  buf[DIGEST_LEN] = 1;
  EXPECT_EQ(bloomfilt_digest_hash(&a->key[0], buf), h);
  bloomfilt_free(a);
  bloomfilt_free(b);
}

}  // namespace
