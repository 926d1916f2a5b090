#include "lib/crypt_ops/crypto_util.h"

#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

void memwipe(void *mem, int byte, size_t sz)
{
  if (sz == 0)
    return;
  zub_require(mem != NULL);
  zub_require(sz < SIZE_T_CEILING);
  explicit_bzero(mem, sz);
  // The zeroing already gave the usual fill; only another pattern needs a
  // second pass.
  if ((byte & 0xff) != 0)
    memset(mem, byte, sz);
}
