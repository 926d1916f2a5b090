/*
 * Wraps the C library's number conversions in one shared routine that applies the same acceptance
 * test to each type. The public functions settle a negative base themselves, then pass the
 * conversion in as a callable together with the bounds.
 */
#include "lib/string/parse_int.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Shared steps of the four parsers; `conv` is the C library conversion.
// A base the C library refuses (1, or above 36) converts nothing; we decide
// that here because C libraries differ on where they leave the end pointer.
template <class T, class Conv>
T parse_bounded(const char *s, bool base_ok, T min, T max, int *ok, zub_parse_next_t next,
                Conv conv)
{
  char *endptr = const_cast<char *>(s);
  // A successful conversion does not clear errno, so an old ERANGE would otherwise reject a good
  // number.
  errno = 0;
  const T r = base_ok ? conv(s, &endptr) : T(0);
  // An unmoved end pointer means nothing was converted, which covers the empty string and a
  // refused base. For example, "12x" with bounds 0 to 99 fails when next is null, but otherwise
  // gives 12 and leaves next at "x". Reversed bounds always fail.
  bool good = errno != ERANGE && errno != EINVAL && endptr != s && (!*endptr || next.pos) &&
              !(max < min) && !(r < min) && !(r > max);
  if (next.pos)
    *next.pos = endptr;
  if (ok)
    *ok = good;
  return good ? r : T(0);
}

constexpr bool base_is_valid(int base)
{
  return base == 0 || (base >= 2 && base <= 36);
}

} // namespace

long zub_parse_long(const char *s, int base, long min, long max, int *ok, zub_parse_next_t next)
{
  if (base < 0) {
    if (ok)
      *ok = 0;
    return 0;
  }
  return parse_bounded<long>(s, base_is_valid(base), min, max, ok, next,
                             [base](const char *p, char **e) { return strtol(p, e, base); });
}

unsigned long zub_parse_ulong(const char *s, int base, unsigned long min, unsigned long max,
                              int *ok, zub_parse_next_t next)
{
  if (base < 0) {
    if (ok)
      *ok = 0;
    return 0;
  }
  // strtoul() accepts a minus sign and negates in the unsigned type: "-1" becomes ULONG_MAX, which
  // passes only if max is that large.
  return parse_bounded<unsigned long>(s, base_is_valid(base), min, max, ok, next,
                                      [base](const char *p, char **e) { return strtoul(p, e, base); });
}

uint64_t zub_parse_uint64(const char *s, int base, uint64_t min, uint64_t max, int *ok,
                          zub_parse_next_t next)
{
  if (base < 0) {
    if (ok)
      *ok = 0;
    return 0;
  }
  return parse_bounded<uint64_t>(s, base_is_valid(base), min, max, ok, next,
                                 [base](const char *p, char **e) { return uint64_t(strtoull(p, e, base)); });
}

double zub_parse_double(const char *s, double min, double max, int *ok, zub_parse_next_t next)
{
  return parse_bounded<double>(s, true, min, max, ok, next,
                               [](const char *p, char **e) { return strtod(p, e); });
}
