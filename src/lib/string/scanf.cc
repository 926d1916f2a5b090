/*
 * Walks a pattern and an input side by side, moving the input pointer through small field scanners
 * that each stop at the field's width. A scanner reports failure by its return value, and the main
 * loop then returns the count of fields stored so far. Mistakes in the pattern give -1 instead,
 * even if earlier fields have already been written.
 */
#include "lib/string/scanf.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "lib/err/raw_assert.h"
#include "lib/string/compat_ctype.h"

namespace {

constexpr unsigned MAX_SCANF_WIDTH = 9999;
// Kept apart from the numeric limit so that %s can insist on a width and %c can refuse one.
constexpr unsigned NO_WIDTH = unsigned(-1);
// Beyond this many fraction digits both the fraction and its scale would
// overflow to infinity and divide to NaN; later digits are read but cannot
// change the value.
constexpr int MAX_FRACTION_DIGITS = 300;

int digit_to_num(char d)
{
  const int num = d - '0';
  zub_raw_require(num <= 9 && num >= 0);
  return num;
}

// The caller must already have checked that the character is a hex digit; nothing is verified
// here. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_digit_to_num(char d)
{
  if (ZUB_ISDIGIT(d))
    return d - '0';
  return ZUB_TOLOWER(d) - 'a' + 10;
}

// Reads at most `width` digits; refuses any digit that would take the value
// past 2^64 - 1. Returns 0 on success, -1 when no digit was read or on overflow.
int scan_unsigned(const char **bufp, uint64_t *out, unsigned width, unsigned base)
{
  zub_raw_require(base == 10 || base == 16);
  uint64_t result = 0;
  unsigned scanned = 0;
  while (**bufp && scanned < width &&
         (base == 10 ? ZUB_ISDIGIT(**bufp) : ZUB_ISXDIGIT(**bufp))) {
    const char c = *(*bufp)++;
    const unsigned digit = unsigned(base == 10 ? digit_to_num(c) : hex_digit_to_num(c));
    // The test is arranged so that it cannot overflow itself. In base 10, after
    // 1844674407370955161, a 5 is accepted and gives 2^64 - 1, while a 6 lowers the quotient by
    // one and is refused.
    if (result > (UINT64_MAX - digit) / base)
      return -1;
    result = result * base + digit;
    ++scanned;
  }
  if (!scanned)
    return -1;
  *out = result;
  return 0;
}

// An optional "-" (counted toward the width) and decimal digits.
int scan_signed(const char **bufp, long *out, unsigned width)
{
  bool neg = false;
  if (**bufp == '-') {
    neg = true;
    ++*bufp;
    // The width is at least 1 on entry, so this cannot wrap. With width 1 the sign uses it all up,
    // no digit is read and the field fails.
    --width;
  }
  uint64_t magnitude;
  if (scan_unsigned(bufp, &magnitude, width, 10) < 0)
    return -1;
  const uint64_t limit = uint64_t(LONG_MAX);
  if (neg) {
    // The negative range reaches one further than the positive one. That extreme is written as
    // LONG_MIN directly, because its magnitude does not fit in a long and could not be negated
    // there.
    if (magnitude > limit + 1)
      return -1;
    *out = magnitude == limit + 1 ? LONG_MIN : -long(magnitude);
  } else {
    if (magnitude > limit)
      return -1;
    *out = long(magnitude);
  }
  return 0;
}

// An optional "-" (not counted), digits, then optionally "." (counted) and digits.
int scan_double(const char **bufp, double *out, unsigned width)
{
  bool neg = false;
  if (**bufp == '-') {
    neg = true;
    ++*bufp;
  }
  if (!ZUB_ISDIGIT(**bufp) && **bufp != '.')
    return -1;
  double value = 0.0;
  unsigned scanned = 0;
  while (scanned < width && ZUB_ISDIGIT(**bufp)) {
    value = value * 10 + digit_to_num(*(*bufp)++);
    ++scanned;
  }
  if (scanned < width && **bufp == '.') {
    ++*bufp;
    ++scanned;
    // Fraction digits are gathered as a whole number and scaled once at the end: "1.25" gives 1 +
    // 25 / 10^2.
    double fraction = 0.0;
    int n_fraction = 0;
    while (scanned < width && ZUB_ISDIGIT(**bufp)) {
      const int digit = digit_to_num(*(*bufp)++);
      if (n_fraction < MAX_FRACTION_DIGITS) {
        fraction = fraction * 10 + digit;
        ++n_fraction;
      }
      // Digits past the limit still count toward the width and are consumed, so the next pattern
      // item starts at the right place.
      ++scanned;
    }
    value += fraction / pow(10.0, n_fraction);
  }
  *out = neg ? -value : value;
  return 0;
}

// Up to `width` characters before whitespace or the end, then a NUL.
void scan_string(const char **bufp, char *out, unsigned width)
{
  // The width excludes the terminator, so out needs width + 1 bytes. Input that starts with
  // whitespace, or is at its end, gives an empty string, which the caller still counts as a field.
  unsigned scanned = 0;
  while (**bufp && !ZUB_ISSPACE(**bufp) && scanned < width) {
    *out++ = *(*bufp)++;
    ++scanned;
  }
  *out = '\0';
}

} // namespace

int zub_vsscanf(const char *buf, const char *pattern, va_list ap)
{
  int n_matched = 0;
  while (*pattern) {
    if (*pattern != '%') {
      // At the end of the input this compares NUL with a pattern character that is not NUL, so it
      // stops before buf can run past the terminator.
      if (*buf != *pattern)
        return n_matched;
      ++buf;
      ++pattern;
      continue;
    }
    ++pattern;
    unsigned width = NO_WIDTH;
    if (ZUB_ISDIGIT(*pattern)) {
      width = 0;
      while (ZUB_ISDIGIT(*pattern)) {
        width = width * 10 + unsigned(digit_to_num(*pattern++));
        // Checking after every digit keeps the width small enough that the next multiplication by
        // 10 cannot overflow.
        if (width > MAX_SCANF_WIDTH)
          return -1;
      }
      if (width == 0)
        return -1;
    }
    bool longmod = false;
    if (*pattern == 'l') {
      longmod = true;
      ++pattern;
    }
    const unsigned num_width = width == NO_WIDTH ? MAX_SCANF_WIDTH : width;
    switch (*pattern) {
    case 'u':
    case 'x': {
      void *out = va_arg(ap, void *);
      if (!*buf)
        return n_matched;
      uint64_t u;
      // "%3u" on "12345" stores 123 and leaves buf at "45" for the next pattern item.
      if (scan_unsigned(&buf, &u, num_width, *pattern == 'u' ? 10 : 16) < 0)
        return n_matched;
      if (longmod) {
        *static_cast<unsigned long *>(out) = static_cast<unsigned long>(u);
      } else {
        // Without the l modifier the destination is only an unsigned int, so a larger value fails
        // the field instead of being cut.
        if (u > UINT_MAX)
          return n_matched;
        *static_cast<unsigned *>(out) = static_cast<unsigned>(u);
      }
      ++n_matched;
      break;
    }
    case 'd': {
      void *out = va_arg(ap, void *);
      long l;
      if (scan_signed(&buf, &l, num_width) < 0)
        return n_matched;
      if (longmod) {
        *static_cast<long *>(out) = l;
      } else {
        if (l > INT_MAX || l < INT_MIN)
          return n_matched;
        *static_cast<int *>(out) = int(l);
      }
      ++n_matched;
      break;
    }
    case 'f': {
      double *out = va_arg(ap, double *);
      if (!longmod)
        return -1;
      if (!out || !*buf)
        return n_matched;
      if (scan_double(&buf, out, num_width) < 0)
        return n_matched;
      ++n_matched;
      break;
    }
    case 's': {
      char *out = va_arg(ap, char *);
      // The width is the only thing that bounds the write into the caller's buffer, so a %s
      // without one is a pattern error.
      if (width == NO_WIDTH || longmod)
        return -1;
      if (!out)
        return n_matched;
      scan_string(&buf, out, width);
      ++n_matched;
      break;
    }
    case 'c': {
      char *out = va_arg(ap, char *);
      if (width != NO_WIDTH || longmod)
        return -1;
      // The terminator is not a character to be read; stopping here keeps buf inside the string. A
      // stored character gets no NUL after it.
      if (!*buf)
        return n_matched;
      *out = *buf++;
      ++n_matched;
      break;
    }
    case '%':
      if (*buf != '%')
        return n_matched;
      // A literal percent sign consumes input but is not added to the count.
      if (longmod)
        return -1;
      ++buf;
      break;
    default:
      // This also catches a pattern that ends right after "%" or its modifiers, before the step
      // below could pass the pattern's terminator.
      return -1;
    }
    ++pattern;
  }
  return n_matched;
}

int zub_sscanf(const char *buf, const char *pattern, ...)
{
  va_list ap;
  va_start(ap, pattern);
  const int r = zub_vsscanf(buf, pattern, ap);
  va_end(ap);
  return r;
}
