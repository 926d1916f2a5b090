#pragma once
// A small scanner for fixed-layout lines. Unlike sscanf() it never skips
// whitespace unless the pattern holds it, and reads at most a bounded number
// of characters per field.
//
// Pattern: literal characters must match the input; "%" [width] ["l"] conv:
//   %u %x   unsigned (with l: unsigned long), decimal or hex digits, no sign
//   %d      int (with l: long), an optional "-" then decimal digits
//   %lf     double: ["-"] digits ["." digits]
//   %Ns     up to N non-whitespace characters into a char[N + 1] (N required)
//   %c      one character, whitespace included (no width)
//   %%      a literal "%"
// Numeric fields read at most 9999 characters without a width.

#include <cstdarg>

// Returns the number of fields stored (scanning stops at the first mismatch
// or failed field), or -1 for a bad pattern.
int zub_sscanf(const char *buf, const char *pattern, ...) __attribute__((format(scanf, 2, 3)));
int zub_vsscanf(const char *buf, const char *pattern, va_list ap)
    __attribute__((format(scanf, 2, 0)));
