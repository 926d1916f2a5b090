#pragma once
// Locale-independent string helpers: comparisons, searches, zero tests,
// in-place edits and predicates, and the whitespace scanners that every
// line-oriented parser uses.

#include <cstddef>

// Comparisons: negative, zero or positive like strcmp().
// Either may be null; null sorts first and two nulls are equal.
int strcmp_opt(const char *s1, const char *s2);
// Zero when s1 begins with s2.
int strcmpstart(const char *s1, const char *s2);
int strcasecmpstart(const char *s1, const char *s2);
// strcasecmp() without the locale: only ASCII letters fold.
int zub_strcasecmp(const char *s1, const char *s2);
// Compares the s1_len bytes at s1 with the string s2; the shorter sorts first.
int strcmp_len(const char *s1, const char *s2, size_t s1_len);
// -1 when mem is shorter than prefix, else memcmp() over the prefix's length.
int fast_memcmpstart(const void *mem, size_t memlen, const char *prefix);
// Zero when s1 ends with s2; when s1 is shorter, the full comparison.
int strcmpend(const char *s1, const char *s2);
int strcasecmpend(const char *s1, const char *s2);

// First occurrence of the needle's bytes in the haystack, or null. A zero
// nlen is a programming error.
const void *zub_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen);
const void *zub_memstr(const void *haystack, size_t hlen, const char *needle);
// The haystack if it begins with needle, else the first line start where
// needle begins; null when there is none.
const char *find_str_at_start_of_line(const char *haystack, const char *needle);

// 1 when all len bytes are zero. Not constant-time: not for secrets.
int zub_mem_is_zero(const void *mem, size_t len);
// 1 when the 20-byte digest is all zero; constant-time.
int zub_digest_is_zero(const void *digest);
// 1 when the 32-byte digest is all zero.
int zub_digest256_is_zero(const void *digest);

// Removes from s every character that occurs in strip.
void zub_strstrip(char *s, const char *strip);
void zub_strlower(char *s);
void zub_strupper(char *s);
// The empty string satisfies each of these.
int zub_strisprint(const char *s);
int zub_strisnonupper(const char *s);
int zub_strisspace(const char *s);
// Non-empty, a letter or '_' first, then letters, digits or '_'.
int string_is_C_identifier(const char *string);
// 1 when the len bytes are well-formed UTF-8 (NUL bytes included).
int string_is_utf8(const char *str, size_t len);

// Skips spaces, tabs, CRs, LFs and '#' comments up to the next LF.
const char *eat_whitespace(const char *s);
// The same, never moving past eos.
const char *eat_whitespace_eos(const char *s, const char *eos);
// Skips spaces, tabs and CRs only.
const char *eat_whitespace_no_nl(const char *s);
const char *eat_whitespace_eos_no_nl(const char *s, const char *eos);
// The first NUL, space, tab, CR, LF or '#'.
const char *find_whitespace(const char *s);
// The same, or eos.
const char *find_whitespace_eos(const char *s, const char *eos);

// Mutable-text forms of the scanners, for parsers that edit in place.
inline char *eat_whitespace(char *s)
{
  return const_cast<char *>(eat_whitespace(static_cast<const char *>(s)));
}
inline char *eat_whitespace_no_nl(char *s)
{
  return const_cast<char *>(eat_whitespace_no_nl(static_cast<const char *>(s)));
}
inline char *find_whitespace(char *s)
{
  return const_cast<char *>(find_whitespace(static_cast<const char *>(s)));
}
