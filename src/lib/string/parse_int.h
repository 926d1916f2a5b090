#pragma once
// Bounded number parsing. Every number read from configuration, documents,
// control commands or state goes through these: success is reported through
// a flag, and the value must lie within [min, max].

#include <cstddef>
#include <cstdint>

// Where a parser stores the position after the number: null, or the address
// of a `char *` or `const char *`.
struct zub_parse_next_t {
  const char **pos;
  zub_parse_next_t(std::nullptr_t) : pos(nullptr) {}
  zub_parse_next_t(const char **p) : pos(p) {}
  zub_parse_next_t(char **p) : pos(const_cast<const char **>(p)) {}
};

// The conversions are strtol(), strtoul(), strtoull() and strtod(): leading
// whitespace, a sign and (base 0 or 16) a "0x" prefix are accepted, and base 0
// reads a leading 0 as octal. Each returns the value and sets *ok to 1, or
// returns 0 and sets *ok to 0 when the conversion overflowed, converted
// nothing, left text behind while `next` is null, or the value is out of
// [min, max]. `ok` may be null. When `next` is given it receives the position
// where conversion stopped, on failure too (a negative base touches nothing).
long zub_parse_long(const char *s, int base, long min, long max, int *ok, zub_parse_next_t next);
unsigned long zub_parse_ulong(const char *s, int base, unsigned long min, unsigned long max,
                              int *ok, zub_parse_next_t next);
uint64_t zub_parse_uint64(const char *s, int base, uint64_t min, uint64_t max, int *ok,
                          zub_parse_next_t next);
// A NaN result compares false with both bounds and is accepted.
double zub_parse_double(const char *s, double min, double max, int *ok, zub_parse_next_t next);
