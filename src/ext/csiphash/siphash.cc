#include "ext/csiphash/siphash.h"

#include "lib/arch/bytes.h"

#include <bit>
#include <cstring>

namespace {

struct state {
  uint64_t v0, v1, v2, v3;

  inline void round()
  {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  inline void compress(uint64_t m)
  {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

} // namespace

uint64_t siphash24(const void *src, unsigned long src_sz, const struct sipkey *key)
{
  const uint8_t *in = static_cast<const uint8_t *>(src);
  // The initial constants spell "somepseudorandomlygeneratedbytes".
  state s{key->k0 ^ 0x736f6d6570736575ULL, key->k1 ^ 0x646f72616e646f6dULL,
          key->k0 ^ 0x6c7967656e657261ULL, key->k1 ^ 0x7465646279746573ULL};
  const unsigned long whole = src_sz & ~7UL;
  for (unsigned long i = 0; i < whole; i += 8)
    s.compress(load_le64(in + i));

  // Last block: the remaining bytes, little-endian, under the length's low byte.
  uint64_t last = uint64_t(src_sz & 0xff) << 56;
  for (unsigned long i = 0; i < (src_sz & 7); ++i)
    last |= uint64_t(in[whole + i]) << (8 * i);
  s.compress(last);

  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
