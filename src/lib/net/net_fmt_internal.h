#pragma once
// Bounded copy shared by the address formatters: the results follow the
// project's bounded formatter (length written, or -1 when cut or when the
// buffer is empty; a cut text is still NUL-terminated).

#include <cstddef>
#include <cstring>

#include "lib/malloc/malloc.h"

inline int net_copy_bounded(char *dest, size_t len, const char *src, size_t n)
{
  if (len == 0 || len > SIZE_T_CEILING)
    return -1;
  if (n < len) {
    memcpy(dest, src, n);
    dest[n] = '\0';
    return int(n);
  }
  memcpy(dest, src, len - 1);
  dest[len - 1] = '\0';
  return -1;
}

// Writes v in decimal at p and returns the position after it.
inline char *net_put_decimal(char *p, unsigned v)
{
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    *p++ = tmp[--n];
  return p;
}

// Writes the dotted quad of four bytes at p (room for 15 characters) and
// returns the position after it; no NUL is written.
inline char *net_put_dotted_quad(char *p, const unsigned char b[4])
{
  for (int i = 0; i < 4; ++i) {
    if (i)
      *p++ = '.';
    p = net_put_decimal(p, b[i]);
  }
  return p;
}
