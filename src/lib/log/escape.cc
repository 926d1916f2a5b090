/*
 * Quotes text for log lines in two passes: the first adds up the exact escaped length, the second
 * writes into a buffer of that size. Both take the width of a byte from the same function, so the
 * two cannot disagree. The last result of escaped() is kept in a static pointer and freed by the
 * next call.
 */
#include "lib/log/escape.h"

#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

char *escaped_val_ = nullptr;

// Bytes the escaped form of `c` takes.
size_t escaped_width(unsigned char c)
{
  switch (c) {
    case '\\':
    case '"':
    case '\'':
    case '\r':
    case '\n':
    case '\t':
      return 2;
    default:
      // Width 4 is a backslash and three octal digits: byte 7 becomes \007.
      return (c >= 32 && c <= 126) ? 1 : 4;
  }
}

}  // namespace

char *esc_for_log(const char *s)
{
  if (!s)
    return zub_strdup("(null)");

  const unsigned char *const in = reinterpret_cast<const unsigned char *>(s);
  size_t len = 3;  // the quotes and the NUL
  for (const unsigned char *cp = in; *cp; ++cp)
    len += escaped_width(*cp);
  zub_require(len < SIZE_T_CEILING);

  char *result = static_cast<char *>(zub_malloc(len));
  char *out = result;
  *out++ = '"';
  for (const unsigned char *cp = in; *cp; ++cp) {
    const size_t w = escaped_width(*cp);
    // The 2 keeps room for the closing quote and the NUL.
    zub_require(size_t(out - result) + w + 2 <= len);
    if (w == 1) {
      *out++ = char(*cp);
    } else if (w == 2) {
      *out++ = '\\';
      *out++ = *cp == '\n' ? 'n' : *cp == '\t' ? 't' : *cp == '\r' ? 'r' : char(*cp);
    } else {
      *out++ = '\\';
      *out++ = char('0' + ((*cp >> 6) & 3));
      *out++ = char('0' + ((*cp >> 3) & 7));
      *out++ = char('0' + (*cp & 7));
    }
  }
  zub_require(size_t(out - result) + 2 == len);
  *out++ = '"';
  *out = '\0';
  return result;
}

char *esc_for_log_len(const char *s, size_t len)
{
  // strnlen stops at len, so s needs no NUL within that length.
  char *copy = zub_strndup(s, strnlen(s, len));
  char *result = esc_for_log(copy);
  zub_free(copy);
  return result;
}

const char *escaped(const char *s)
{
  zub_free(escaped_val_);
  if (s)
    escaped_val_ = esc_for_log(s);
  return escaped_val_;
}
