/*
 * Cuts tokens out of a writable string by overwriting the separator after each one, with the
 * caller's pointer as the only state between calls.
 */
#include "lib/string/compat_string.h"

#include "lib/err/raw_assert.h"

namespace {

bool is_sep(char c, const char *sep, bool single)
{
  // strchr() also finds the terminator of sep, so callers must rule out a NUL character first.
  return single ? c == *sep : strchr(sep, c) != nullptr;
}

} // namespace

char *zub_strtok_r_impl(char *str, const char *sep, char **lasts)
{
  zub_raw_require(*sep);
  zub_raw_require(lasts);
  const bool single = sep[1] == '\0';
  char *start = str ? str : *lasts;
  if (!start)
    return nullptr;
  while (*start && is_sep(*start, sep, single))
    ++start;
  if (!*start) {
    *lasts = nullptr;
    return nullptr;
  }
  char *end = single ? strchr(start, *sep) : strpbrk(start, sep);
  if (!end) {
    *lasts = nullptr;
    return start;
  }
  *end++ = '\0';
  // Skipping the whole run now means "a,,b" yields "a" and leaves *lasts at "b", with no empty
  // token between them.
  while (*end && is_sep(*end, sep, single))
    ++end;
  *lasts = end;
  return start;
}
