#include "lib/ctime/siphash_global.h"

#include "lib/err/raw_assert.h"

namespace {

// Written on the main thread during start-up and clean-up only; read from
// any thread in between.
sipkey the_siphash_key;
int the_siphash_key_is_set = 0;

} // namespace

void siphash_set_global_key(const struct sipkey *key)
{
  zub_raw_require(! the_siphash_key_is_set);
  the_siphash_key = *key;
  the_siphash_key_is_set = 1;
}

void siphash_unset_global_key(void)
{
  the_siphash_key_is_set = 0;
  the_siphash_key = sipkey{};
}

uint64_t siphash24g(const void *src, unsigned long len)
{
  zub_raw_require(the_siphash_key_is_set);
  return siphash24(src, len, &the_siphash_key);
}
