/*
 * Wraps the C allocator so that an oversized or failed request ends the process instead of
 * returning null. The zeroing, array and sized-copy forms all end in zub_malloc_ or zub_realloc_,
 * which apply the size limit, while zub_strdup_ calls strdup directly. memwipe stands apart and
 * only overwrites memory.
 */
#include "lib/malloc/malloc.h"

#include <cstdlib>
#include <cstring>

#include "lib/err/raw_assert.h"

bool size_mul_check(size_t x, size_t y)
{
  // Both factors below 2^32 cannot overflow; skip the division then.
  constexpr size_t half = size_t(1) << (sizeof(size_t) * 4);
  // With 64-bit sizes, half is 2^32. For x = 2^33 and y = 2^31 the quotient is 2^33 - 1, so x is
  // too large and the product, 2^64, is refused. Testing y == 0 first avoids a division by zero.
  return (x < half && y < half) || y == 0 || x <= SIZE_MAX / y;
}

void *zub_malloc_(size_t size)
{
  zub_raw_require(size < SIZE_T_CEILING);
  void *result = malloc(size);
  if (__builtin_expect(result == nullptr, 0)) {
    zub_raw_require_unreached_msg("Out of memory on malloc(). Dying.");
  }
  return result;
}

void *zub_malloc_zero_(size_t size)
{
  void *result = zub_malloc_(size);
  memset(result, 0, size);
  return result;
}

void *zub_calloc_(size_t nmemb, size_t size)
{
  // A wrapped product would pass as a small size and give a block shorter than the caller expects.
  zub_raw_require(size_mul_check(nmemb, size));
  return zub_malloc_zero_(nmemb * size);
}

void *zub_realloc_(void *ptr, size_t size)
{
  zub_raw_require(size < SIZE_T_CEILING);
  void *result = realloc(ptr, size);
  if (__builtin_expect(result == nullptr, 0)) {
    zub_raw_require_unreached_msg("Out of memory on realloc(). Dying.");
  }
  return result;
}

void *zub_reallocarray_(void *ptr, size_t sz1, size_t sz2)
{
  zub_raw_require(size_mul_check(sz1, sz2));
  return zub_realloc_(ptr, sz1 * sz2);
}

char *zub_strdup_(const char *s)
{
  zub_raw_require(s);
  char *dup = strdup(s);
  if (__builtin_expect(dup == nullptr, 0)) {
    zub_raw_require_unreached_msg("Out of memory on strdup(). Dying.");
  }
  return dup;
}

char *zub_strndup_(const char *s, size_t n)
{
  zub_raw_require(s);
  zub_raw_require(n < SIZE_T_CEILING);
  // The extra byte holds the terminator when s has no NUL within n bytes.
  char *dup = static_cast<char *>(zub_malloc_(n + 1));
  // strncpy stops reading at the first NUL and pads the rest of n with NULs.
  strncpy(dup, s, n);
  dup[n] = '\0';
  return dup;
}

void *zub_memdup_(const void *mem, size_t len)
{
  zub_raw_require(len < SIZE_T_CEILING);
  zub_raw_require(mem);
  void *dup = zub_malloc_(len);
  memcpy(dup, mem, len);
  return dup;
}

char *zub_memdup_nulterm_(const void *mem, size_t len)
{
  zub_raw_require(len < SIZE_T_CEILING + 1);
  zub_raw_require(mem);
  char *dup = static_cast<char *>(zub_malloc_(len + 1));
  memcpy(dup, mem, len);
  dup[len] = '\0';
  return dup;
}

void zub_free_(void *mem)
{
  free(mem);
}

void memwipe(void *mem, int byte, size_t sz)
{
  if (sz == 0)
    return;
  zub_raw_require(mem != NULL);
  zub_raw_require(sz < SIZE_T_CEILING);
  explicit_bzero(mem, sz);
  // The zeroing already gave the usual fill; only another pattern needs a
  // second pass.
  if ((byte & 0xff) != 0)
    memset(mem, byte, sz);
}
