/*
 * Puts length checks and a uniform -1 result around vsnprintf(), for fixed buffers and for
 * allocated strings. The variadic functions only manage the argument list and hand it to their
 * va_list counterparts.
 */
#include "lib/string/printf.h"

#include <cstdio>
#include <cstring>

#include "lib/err/raw_assert.h"
#include "lib/malloc/malloc.h"

int zub_vsnprintf(char *str, size_t size, const char *format, va_list args)
{
  if (size == 0 || size >= SIZE_T_CEILING)
    return -1;
  const int r = vsnprintf(str, size, format, args);
  str[size - 1] = '\0';
  // vsnprintf() returns the length the full text needs, without the terminator. With size 4,
  // "abcd" gives 4 and counts as cut, leaving "abc" in the buffer.
  if (r < 0 || size_t(r) >= size)
    return -1;
  return r;
}

int zub_snprintf(char *str, size_t size, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = zub_vsnprintf(str, size, format, ap);
  va_end(ap);
  return r;
}

int zub_vasprintf(char **strp, const char *format, va_list args)
{
  *strp = nullptr;
  // Most results are short: one pass into a stack buffer, then one exact copy.
  char small[128];
  // A pass over a va_list uses it up, so the first pass takes a copy and args stays fresh for a
  // possible second one.
  va_list copy;
  va_copy(copy, args);
  const int len = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (len < 0)
    return -1;
  // A length of 127 still fits with its terminator; 128 goes on to the heap path.
  if (size_t(len) < sizeof(small)) {
    *strp = zub_memdup_nulterm(small, size_t(len));
    return len;
  }
  char *out = static_cast<char *>(zub_malloc(size_t(len) + 1));
  const int len2 = vsnprintf(out, size_t(len) + 1, format, args);
  // The output is published only when both passes agree on the length, so on this failure *strp is
  // still null.
  if (len2 != len) {
    zub_free(out);
    return -1;
  }
  *strp = out;
  return len;
}

int zub_asprintf(char **strp, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = zub_vasprintf(strp, format, ap);
  va_end(ap);
  if (r < 0)
    zub_raw_require_unreached_msg("Internal error in asprintf");
  return r;
}
