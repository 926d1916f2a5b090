#include "lib/encoding/cstring.h"

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

namespace {

constexpr bool is_octal(char c)
{
  return c >= '0' && c <= '7';
}

// Number of octal digits (1..3) starting at s.
int octal_run(const char *s)
{
  int n = 1;
  while (n < 3 && is_octal(s[n]))
    ++n;
  return n;
}

// The closing quote of the string opened at s, or null when the text is not
// a well-formed quoted string.
const char *find_closing_quote(const char *s)
{
  const char *cp = s + 1;
  for (;;) {
    switch (*cp) {
      case '\0':
      case '\n':
        return nullptr;
      case '"':
        return cp;
      case '\\':
        if ((cp[1] == 'x' || cp[1] == 'X') && ZUB_ISXDIGIT(cp[2]) && ZUB_ISXDIGIT(cp[3])) {
          cp += 4;
        } else if (is_octal(cp[1])) {
          cp += 1 + octal_run(cp + 1);
        } else {
          switch (cp[1]) {
            case 'n':
            case 'r':
            case 't':
            case '"':
            case '\\':
            case '\'':
              cp += 2;
              break;
            default:
              return nullptr;
          }
        }
        break;
      default:
        ++cp;
    }
  }
}

}  // namespace

const char *unescape_string(const char *s, char **result, size_t *size_out)
{
  zub_require(s);
  zub_require(result);
  if (*s != '"')
    return nullptr;
  const char *end = find_closing_quote(s);
  if (!end)
    return nullptr;

  char *out = static_cast<char *>(zub_malloc(size_t(end - s)));
  char *o = out;
  const char *cp = s + 1;
  while (cp < end) {
    if (zub_bug_if_once(*cp == '\0')) {
      zub_free(out);
      return nullptr;
    }
    if (*cp != '\\') {
      *o++ = *cp++;
      continue;
    }
    const char c = cp[1];
    if (c == 'x' || c == 'X') {
      *o++ = char(zub_hex_digit_value(cp[2]) * 16 + zub_hex_digit_value(cp[3]));
      cp += 4;
    } else if (is_octal(c)) {
      const int n = octal_run(cp + 1);
      int v = 0;
      for (int i = 1; i <= n; ++i)
        v = v * 8 + (cp[i] - '0');
      if (v > 255) {
        zub_free(out);
        return nullptr;
      }
      *o++ = char(v);
      cp += 1 + n;
    } else {
      *o++ = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      cp += 2;
    }
  }
  *o = '\0';
  if (size_out)
    *size_out = size_t(o - out);
  *result = out;
  return end + 1;
}
