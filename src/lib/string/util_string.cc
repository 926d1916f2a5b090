/*
 * Compares, searches, edits and classifies byte strings, using the ASCII tables instead of the
 * locale wherever case or character class matters. The comparison functions return 0 for a match,
 * as strcmp() does, whereas the yes-or-no checks return 1 for yes. The functions at the end move a
 * read pointer over whitespace, comments and words, and return the new position without changing
 * the text. Their bounded forms accept text with no terminator as long as eos marks its end.
 */
#include "lib/string/util_string.h"

#include <cstdint>
#include <cstring>

#include "lib/ctime/di_ops.h"
#include "lib/err/raw_assert.h"
#include "lib/string/compat_ctype.h"

namespace {

// strncasecmp() without the locale.
int ascii_strncasecmp(const char *a, const char *b, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared as unsigned values, so one above 127 sorts after ASCII even where char is
    // signed.
    const int ca = uint8_t(ZUB_TOLOWER(a[i]));
    const int cb = uint8_t(ZUB_TOLOWER(b[i]));
    if (ca != cb)
      return ca - cb;
    // Both strings end here, since the bytes were equal. This is what lets zub_strcasecmp() pass
    // SIZE_MAX as its limit.
    if (ca == 0)
      return 0;
  }
  return 0;
}

} // namespace

int zub_strcasecmp(const char *s1, const char *s2)
{
  return ascii_strncasecmp(s1, s2, SIZE_MAX);
}

int strcmp_opt(const char *s1, const char *s2)
{
  // Null sorts before any string, the empty one included, and two nulls are equal.
  if (!s1)
    return s2 ? -1 : 0;
  if (!s2)
    return 1;
  return strcmp(s1, s2);
}

int strcmpstart(const char *s1, const char *s2)
{
  // Only the length of s2 is compared, so 0 means that s1 begins with s2. A shorter s1 differs at
  // its terminator, and an empty s2 matches everything.
  return strncmp(s1, s2, strlen(s2));
}

int strcasecmpstart(const char *s1, const char *s2)
{
  return ascii_strncasecmp(s1, s2, strlen(s2));
}

int strcmp_len(const char *s1, const char *s2, size_t s1_len)
{
  const size_t s2_len = strlen(s2);
  // Length decides before content, so this is not alphabetical order: "b" with length 1 sorts
  // before "aa". s1 needs no terminator.
  if (s1_len < s2_len)
    return -1;
  if (s1_len > s2_len)
    return 1;
  return memcmp(s1, s2, s2_len);
}

int fast_memcmpstart(const void *mem, size_t memlen, const char *prefix)
{
  const size_t plen = strlen(prefix);
  if (memlen < plen)
    return -1;
  return memcmp(mem, prefix, plen);
}

int strcmpend(const char *s1, const char *s2)
{
  const size_t n1 = strlen(s1), n2 = strlen(s2);
  // A shorter s1 cannot end with s2, and strings of different length never compare equal, so the
  // result is nonzero.
  if (n1 < n2)
    return strcmp(s1, s2);
  // For "foo.txt" and ".txt" the comparison starts at offset 7 - 4 = 3.
  return strncmp(s1 + (n1 - n2), s2, n2);
}

int strcasecmpend(const char *s1, const char *s2)
{
  const size_t n1 = strlen(s1), n2 = strlen(s2);
  if (n1 < n2)
    return zub_strcasecmp(s1, s2);
  return ascii_strncasecmp(s1 + (n1 - n2), s2, n2);
}

const void *zub_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen)
{
  // An empty needle is a fatal error, not a match at the start; this holds for zub_memstr() too.
  zub_raw_require(nlen);
  if (nlen > hlen)
    return nullptr;
  return memmem(haystack, hlen, needle, nlen);
}

const void *zub_memstr(const void *haystack, size_t hlen, const char *needle)
{
  return zub_memmem(haystack, hlen, needle, strlen(needle));
}

const char *find_str_at_start_of_line(const char *haystack, const char *needle)
{
  const size_t nlen = strlen(needle);
  if (!strncmp(haystack, needle, nlen))
    return haystack;
  for (;;) {
    haystack = strchr(haystack, '\n');
    // A newline that ends the text does not open another line, so there is nothing more to test
    // after it.
    if (!haystack || !haystack[1])
      return nullptr;
    ++haystack;
    // On a mismatch the next search begins at the start of this line, so an empty line's own
    // newline is found and no line is skipped.
    if (!strncmp(haystack, needle, nlen))
      return haystack;
  }
}

int zub_mem_is_zero(const void *mem, size_t len)
{
  static const uint8_t zeros[32] = {0};
  const uint8_t *p = static_cast<const uint8_t *>(mem);
  // Works in blocks of 32 and compares the rest afterwards: 70 bytes take two blocks and a tail of
  // 6. A length of 0 counts as all zero.
  while (len >= sizeof(zeros)) {
    if (memcmp(p, zeros, sizeof(zeros)))
      return 0;
    p += sizeof(zeros);
    len -= sizeof(zeros);
  }
  return len == 0 || !memcmp(p, zeros, len);
}

int zub_digest_is_zero(const void *digest)
{
  static const uint8_t zeros[20] = {0};
  return zub_memeq(digest, zeros, sizeof(zeros));
}

int zub_digest256_is_zero(const void *digest)
{
  return zub_mem_is_zero(digest, 32);
}

void zub_strstrip(char *s, const char *strip)
{
  // The write position never passes the read position, so the string can be compacted in place:
  // stripping "-" from "a-b-c" leaves "abc".
  char *out = s;
  for (; *s; ++s)
    if (!strchr(strip, *s))
      *out++ = *s;
  *out = '\0';
}

void zub_strlower(char *s)
{
  for (; *s; ++s)
    *s = ZUB_TOLOWER(*s);
}

void zub_strupper(char *s)
{
  for (; *s; ++s)
    *s = ZUB_TOUPPER(*s);
}

int zub_strisprint(const char *s)
{
  // An empty string passes, and any byte above 126 fails.
  for (; *s; ++s)
    if (!ZUB_ISPRINT(*s))
      return 0;
  return 1;
}

int zub_strisnonupper(const char *s)
{
  for (; *s; ++s)
    if (ZUB_ISUPPER(*s))
      return 0;
  return 1;
}

int zub_strisspace(const char *s)
{
  for (; *s; ++s)
    if (!ZUB_ISSPACE(*s))
      return 0;
  return 1;
}

int string_is_C_identifier(const char *string)
{
  if (!*string)
    return 0;
  if (!ZUB_ISALPHA(string[0]) && string[0] != '_')
    return 0;
  for (const char *p = string + 1; *p; ++p)
    if (!ZUB_ISALNUM(*p) && *p != '_')
      return 0;
  return 1;
}

int string_is_utf8(const char *str, size_t len)
{
  const uint8_t *p = reinterpret_cast<const uint8_t *>(str);
  size_t i = 0;
  while (i < len) {
    const uint8_t lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t value, least;
    if ((lead & 0xE0) == 0xC0) {
      n = 2;
      value = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      n = 3;
      value = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      n = 4;
      value = lead & 0x07;
      least = 0x10000;
    } else {
      return 0;
    }
    // Since i is below len, the subtraction cannot wrap, and the continuation bytes read below
    // stay inside the buffer.
    if (n > len - i)
      return 0;
    for (size_t k = 1; k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        return 0;
      // Each continuation byte adds six bits: C3 A9 gives 3 * 64 + 41 = 233, or U+00E9.
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    // Refuses encodings longer than needed, such as C0 80 for 0, as well as the surrogate range
    // and values above the last Unicode code point.
    if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
      return 0;
    i += n;
  }
  return 1;
}

namespace {

constexpr bool is_ws_nl(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr bool is_ws_no_nl(char c)
{
  return c == ' ' || c == '\t' || c == '\r';
}

constexpr bool ends_word(char c)
{
  // NUL is included so that the unbounded word search stops at the end of the string. A '#' ends a
  // word even without a space before it, so "abc#x" stops after "abc".
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#';
}

} // namespace

const char *eat_whitespace(const char *s)
{
  zub_raw_require(s);
  for (;;) {
    if (is_ws_nl(*s)) {
      ++s;
    } else if (*s == '#') {
      ++s;
      // The comment stops at its newline, which the next turn of the loop skips as whitespace, so
      // several comment lines are passed in one call.
      while (*s && *s != '\n')
        ++s;
    } else {
      return s;
    }
  }
}

const char *eat_whitespace_eos(const char *s, const char *eos)
{
  zub_raw_require(s);
  zub_raw_require(eos && s <= eos);
  while (s < eos) {
    if (is_ws_nl(*s)) {
      ++s;
    } else if (*s == '#') {
      ++s;
      // A NUL inside the range ends the comment, and the next turn returns its position because
      // NUL is not whitespace.
      while (s < eos && *s && *s != '\n')
        ++s;
    } else {
      return s;
    }
  }
  return s;
}

const char *eat_whitespace_no_nl(const char *s)
{
  zub_raw_require(s);
  // A '#' is not skipped here, so a comment after the blanks is left for the caller.
  while (is_ws_no_nl(*s))
    ++s;
  return s;
}

const char *eat_whitespace_eos_no_nl(const char *s, const char *eos)
{
  zub_raw_require(s);
  zub_raw_require(eos && s <= eos);
  while (s < eos && is_ws_no_nl(*s))
    ++s;
  return s;
}

const char *find_whitespace(const char *s)
{
  zub_raw_require(s);
  while (!ends_word(*s))
    ++s;
  return s;
}

const char *find_whitespace_eos(const char *s, const char *eos)
{
  zub_raw_require(s);
  zub_raw_require(eos && s <= eos);
  // The bound is tested before the character is read, so eos itself is never dereferenced. When no
  // word end is found, the result is eos.
  while (s < eos && !ends_word(*s))
    ++s;
  return s;
}
