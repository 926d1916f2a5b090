/*
 * Pins down the character-class macros, the string helpers and the reentrant tokenizer by example.
 * Most of the tests build a table of inputs with expected results and loop over it, attaching the
 * row's name or text to a failure. The ctype and tokenizer tests take the platform's own functions
 * as the reference instead. Text to be edited lives in local buffers, so the tests share no state
 * and may run in any order. Calls that break a precondition run in a child process under
 * EXPECT_DEATH, which also matches the assertion text.
 */
#include "lib/string/util_string.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "lib/string/compat_ctype.h"
#include "lib/string/compat_string.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, since strcmp-like functions promise only the sign:
// -32 gives 0 - 1 = -1.
int sign(int v)
{
  return (v > 0) - (v < 0);
}

} // namespace

TEST(Ctype, ClassesMatchTheCLocaleAndExcludeHighBytes)
{
  // The program never calls setlocale(), so <cctype> answers for "C".
  for (int c = 0; c < 256; ++c) {
    const bool ascii = c < 128;
    SCOPED_TRACE(c);
    EXPECT_EQ(ZUB_ISALPHA(c), ascii && isalpha(c) != 0);
    EXPECT_EQ(ZUB_ISALNUM(c), ascii && isalnum(c) != 0);
    EXPECT_EQ(ZUB_ISDIGIT(c), ascii && isdigit(c) != 0);
    EXPECT_EQ(ZUB_ISXDIGIT(c), ascii && isxdigit(c) != 0);
    EXPECT_EQ(ZUB_ISSPACE(c), ascii && isspace(c) != 0);
    EXPECT_EQ(ZUB_ISPRINT(c), ascii && isprint(c) != 0);
    EXPECT_EQ(ZUB_ISUPPER(c), ascii && isupper(c) != 0);
    EXPECT_EQ(ZUB_ISLOWER(c), ascii && islower(c) != 0);
    // The cast compares bytes as 0 to 255. Without it, a result of 0xC9 held in a signed char
    // would be -55 and never equal 201.
    EXPECT_EQ(uint8_t(ZUB_TOLOWER(c)), ascii ? tolower(c) : c);
    EXPECT_EQ(uint8_t(ZUB_TOUPPER(c)), ascii ? toupper(c) : c);
  }
  // A plain (signed) char holding a high byte is no member either.
  EXPECT_FALSE(ZUB_ISPRINT(char(0xE9)));
  EXPECT_EQ(ZUB_TOLOWER(char(0xC9)), char(0xC9));
}

TEST(UtilString, Comparisons)
{
  struct Case {
    const char *name;
    int got;
    int want_sign;
  };
  // The calls run while the table is built; the loop only judges their signs. In the strcmp_len
  // rows the number is the length of the first string, so with 2 the 'X' of "abX" is out of sight.
  // When the string is shorter than the suffix, the whole strings are compared: 'o' (0x6F) sorts
  // after '.' (0x2E), giving 1.
  const Case cases[] = {
      {"opt both null", strcmp_opt(nullptr, nullptr), 0},
      {"opt s1 null", strcmp_opt(nullptr, "a"), -1},
      {"opt s2 null", strcmp_opt("a", nullptr), 1},
      {"opt bytes", strcmp_opt("a", "b"), -1},
      {"start match", strcmpstart("foobar", "foo"), 0},
      {"start short", strcmpstart("fo", "foo"), -1},
      {"start empty prefix", strcmpstart("x", ""), 0},
      {"casestart", strcasecmpstart("FooBar", "fOO"), 0},
      {"casestart differs", strcasecmpstart("Fob", "foo"), -1},
      {"len shorter", strcmp_len("abX", "abc", 2), -1},
      {"len equal", strcmp_len("abcX", "abc", 3), 0},
      {"len longer", strcmp_len("abcd", "abc", 4), 1},
      {"len bytes", strcmp_len("abd", "abc", 3), 1},
      {"memstart short", fast_memcmpstart("ab", 2, "abc"), -1},
      {"memstart match", fast_memcmpstart("abcdef", 6, "abc"), 0},
      {"memstart counted", fast_memcmpstart("abc", 2, "abc"), -1},
      {"end match", strcmpend("x.onion", ".onion"), 0},
      {"end whole", strcmpend(".onion", ".onion"), 0},
      {"end shorter", strcmpend("on", ".onion"), sign(strcmp("on", ".onion"))},
      {"end differs", strcmpend("x.onioN", ".onion"), -1},
      {"caseend", strcasecmpend("X.ONION", ".onion"), 0},
      {"caseend shorter", strcasecmpend("ON", ".onion"), 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sign(c.got), c.want_sign) << c.name;
}

TEST(UtilString, Searches)
{
  // Offsets: "abc" at 0, NUL at 3, "abd" at 4, NUL at 7, "xyz" at 8. The inner NULs show that the
  // searches go by length and do not stop at a terminator.
  const char hay[] = "abc\0abd\0xyz";
  // Leaves out the literal's own terminator: 12 - 1 = 11 bytes.
  const size_t hlen = sizeof(hay) - 1;
  EXPECT_EQ(zub_memmem(hay, hlen, "abd", 3), hay + 4);
  EXPECT_EQ(zub_memmem(hay, hlen, "c\0a", 3), hay + 2);
  EXPECT_EQ(zub_memmem(hay, hlen, "xyz!", 4), nullptr);
  EXPECT_EQ(zub_memmem(hay, 2, "abc", 3), nullptr);
  EXPECT_EQ(zub_memstr(hay, hlen, "xyz"), hay + 8);
  // With 10 bytes the final 'z' at offset 10 is outside the range, so the needle no longer fits.
  EXPECT_EQ(zub_memstr(hay, hlen - 1, "xyz"), nullptr);
  EXPECT_DEATH(zub_memmem(hay, hlen, "a", 0), "Raw assertion failed at .*: nlen");

  struct Case {
    const char *hay, *needle;
    int want; // offset, or -1 for none
  };
  // A match counts only at the start of the text or right after a newline. In the last row the
  // "key" inside "xkey" at offset 3 is passed over, and the one after the empty line is found at
  // 8.
  const Case lines[] = {
      {"key x", "key", 0},
      {"a\nkey x", "key", 2},
      {"xkey", "key", -1},
      {"a\nb\nkey", "key", 4},
      {"a\n", "key", -1},
      {"a\nxkey\n\nkey", "key", 8},
  };
  for (const Case &c : lines) {
    const char *got = find_str_at_start_of_line(c.hay, c.needle);
    EXPECT_EQ(got ? int(got - c.hay) : -1, c.want) << c.hay;
  }
}

TEST(UtilString, ZeroTests)
{
  uint8_t buf[100] = {0};
  // Lengths on both sides of 32 catch a check that works in blocks and mishandles the remainder;
  // length 0 counts as zero.
  for (size_t len : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(100)})
    EXPECT_TRUE(zub_mem_is_zero(buf, len)) << len;
  for (size_t pos : {size_t(0), size_t(31), size_t(32), size_t(64), size_t(99)}) {
    buf[pos] = 1;
    EXPECT_FALSE(zub_mem_is_zero(buf, 100)) << pos;
    // The first `pos` bytes end just before the set byte, so a read past the given length would
    // fail here.
    EXPECT_TRUE(zub_mem_is_zero(buf, pos)) << pos;
    // Restores the buffer so that the next round again has exactly one nonzero byte.
    buf[pos] = 0;
  }
  EXPECT_TRUE(zub_digest_is_zero(buf));
  EXPECT_TRUE(zub_digest256_is_zero(buf));
  // Index 20 is the first byte past the 20-byte digest but still inside the 32-byte one, so the
  // two checks must disagree. Index 19, set below, is the last byte of the shorter digest.
  buf[20] = 0x80;
  EXPECT_TRUE(zub_digest_is_zero(buf));
  EXPECT_FALSE(zub_digest256_is_zero(buf));
  buf[19] = 0x80;
  EXPECT_FALSE(zub_digest_is_zero(buf));
}

TEST(UtilString, EditsAndPredicates)
{
  // An array, not a pointer to a literal: the edits are made in place.
  char s[] = "a b c";
  zub_strstrip(s, " ");
  EXPECT_STREQ(s, "abc");
  char t[] = "x-y_z--";
  zub_strstrip(t, "-_");
  EXPECT_STREQ(t, "xyz");
  // The hex escape ends at 'z', which is no hex digit; a letter from a to f there would be
  // swallowed into the escape. The byte 0xC9 must survive both case changes.
  char u[] = "MiXeD\xC9z";
  zub_strlower(u);
  EXPECT_STREQ(u, "mixed\xC9z");
  zub_strupper(u);
  EXPECT_STREQ(u, "MIXED\xC9Z");

  struct Case {
    const char *s;
    int print, nonupper, space, ident;
  };
  // An empty string passes the three predicates that ask about all characters, but is no
  // identifier. High bytes are not printable, yet they are not uppercase either.
  const Case cases[] = {
      {"", 1, 1, 1, 0},
      {"_x1", 1, 1, 0, 1},
      {"1x", 1, 1, 0, 0},
      {"Ab9", 1, 0, 0, 1},
      {"a b", 1, 1, 0, 0},
      {" \t\r\n\v\f", 0, 1, 1, 0},
      {"caf\xC3\xA9", 0, 1, 0, 0},
      {"~", 1, 1, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zub_strisprint(c.s), c.print) << c.s;
    EXPECT_EQ(zub_strisnonupper(c.s), c.nonupper) << c.s;
    EXPECT_EQ(zub_strisspace(c.s), c.space) << c.s;
    EXPECT_EQ(string_is_C_identifier(c.s), c.ident) << c.s;
  }
}

TEST(UtilString, Utf8)
{
  // A std::string carries its own length, so a row can hold an embedded NUL.
  struct Case {
    std::string bytes;
    int want;
  };
  // Accepted and refused rows sit on both sides of each limit. E0 9F BF would decode to U+07FF,
  // which fits in two bytes, so it is refused, while E0 A0 80 is U+0800, the least value needing
  // three. ED A0 80 would be U+D800, the first surrogate.
  const Case cases[] = {
      {"", 1},
      {"plain", 1},
      {std::string("a\0b", 3), 1},
      {"\xE2\x82\xAC", 1},             // U+20AC
      {"\xC2\x80", 1},                 // U+0080, the least 2-byte value
      {"\xDF\xBF", 1},                 // U+07FF
      {"\xE0\xA0\x80", 1},             // U+0800
      {"\xED\x9F\xBF", 1},             // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", 1},             // U+E000, just above them
      {"\xF0\x90\x80\x80", 1},         // U+10000
      {"\xF4\x8F\xBF\xBF", 1},         // U+10FFFF, the last code point
      {"\xC0\x80", 0},                 // overlong NUL
      {"\xC1\xBF", 0},                 // overlong
      {"\xE0\x9F\xBF", 0},             // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", 0},         // overlong 4-byte
      {"\xED\xA0\x80", 0},             // surrogate
      {"\xED\xBF\xBF", 0},             // surrogate
      {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
      {"\x80", 0},                     // lone continuation
      {"\xF8\x88\x80\x80\x80", 0},     // 5-byte lead
      {"\xFF", 0},
      {"\xE2\x82", 0},                 // runs past the end
      {"\xE2\x28\xAC", 0},             // bad continuation
      {"ok\xC3", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(string_is_utf8(c.bytes.data(), c.bytes.size()), c.want) << testing::PrintToString(c.bytes);
  // The length bounds the walk: a sequence cut by len is refused.
  EXPECT_EQ(string_is_utf8("\xE2\x82\xAC", 2), 0);
}

TEST(UtilString, WhitespaceScanners)
{
  struct Case {
    const char *s;
    int eat, eat_no_nl, find;
  };
  // The numbers are offsets from the start. In the first row, eating skips the comment, its
  // newline and the tab to reach 'x' at 10, while the no-newline form stops at the '#' at 2. A '#'
  // also ends a word for find_whitespace. A vertical tab is not whitespace here, although
  // zub_strisspace accepts it.
  const Case cases[] = {
      {"  # note\n\tx", 10, 2, 0},
      {" \r\nx", 3, 2, 0},
      {"# only comment", 14, 0, 0},
      {"#a\n#b\n  y z", 8, 0, 0},
      {"\v x", 0, 0, 1},
      {"ab#c", 0, 0, 2},
      {"ab\tc", 0, 0, 2},
      {"abc", 0, 0, 3},
      {"", 0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(eat_whitespace(c.s) - c.s, c.eat) << c.s;
    EXPECT_EQ(eat_whitespace_no_nl(c.s) - c.s, c.eat_no_nl) << c.s;
    EXPECT_EQ(find_whitespace(c.s) - c.s, c.find) << c.s;
    // With the end placed at the terminator, the bounded scanners must agree with the unbounded
    // ones.
    const char *eos = c.s + strlen(c.s);
    EXPECT_EQ(eat_whitespace_eos(c.s, eos) - c.s, c.eat) << c.s;
    EXPECT_EQ(eat_whitespace_eos_no_nl(c.s, eos) - c.s, c.eat_no_nl) << c.s;
    EXPECT_EQ(find_whitespace_eos(c.s, eos) - c.s, c.find) << c.s;
  }
  // The end position bounds every move, inside comments too.
  const char *text = "   # comment\n x";
  EXPECT_EQ(eat_whitespace_eos(text, text + 2), text + 2);
  EXPECT_EQ(eat_whitespace_eos(text, text + 6), text + 6);
  EXPECT_EQ(eat_whitespace_eos_no_nl(text, text + 1), text + 1);
  const char *word = "abcdef";
  EXPECT_EQ(find_whitespace_eos(word, word + 3), word + 3);

  EXPECT_DEATH(eat_whitespace(static_cast<const char *>(nullptr)), "Raw assertion failed at .*: s\n");
  EXPECT_DEATH(eat_whitespace_eos(text, nullptr), "eos && s <= eos");
  EXPECT_DEATH(eat_whitespace_eos(text + 1, text), "eos && s <= eos");
}

TEST(CompatString, TokenizerMatchesThePlatformOne)
{
  struct Case {
    const char *text, *sep;
  };
  const Case cases[] = {
      {"a b  c", " "},       {"  lead and trail  ", " "}, {"", " "},
      {"   ", " "},          {"a,b;;c,", ",;"},           {";;;x", ",;"},
      {"one", ","},          {"k=v&&x=y", "&="},          {"a	b 	c", " 	"},
  };
  for (const Case &c : cases) {
    // Tokenizing writes terminators into the text, so each tokenizer needs its own copy.
    std::string mine(c.text), theirs(c.text);
    char *m_last = nullptr, *t_last = nullptr;
    char *m = zub_strtok_r_impl(mine.data(), c.sep, &m_last);
    char *t = strtok_r(theirs.data(), c.sep, &t_last);
    // Bounds the loop well above the token count of these rows, in case a tokenizer never
    // finishes.
    for (int guard = 0; guard < 20; ++guard) {
      // Both must run out at the same step; stopping here keeps a lone null from reaching the
      // pointer arithmetic below.
      ASSERT_EQ(m == nullptr, t == nullptr) << c.text;
      if (!m)
        break;
      // Offsets are compared because the copies have different addresses: "a b  c" yields 0, 2 and
      // 5.
      EXPECT_EQ(m - mine.data(), t - theirs.data()) << c.text;
      EXPECT_STREQ(m, t) << c.text;
      m = zub_strtok_r_impl(nullptr, c.sep, &m_last);
      t = strtok_r(nullptr, c.sep, &t_last);
    }
    // A finished tokenizer keeps answering null.
    EXPECT_EQ(zub_strtok_r_impl(nullptr, c.sep, &m_last), nullptr);
  }
  char buf[] = "x";
  char *last = nullptr;
  EXPECT_DEATH(zub_strtok_r_impl(buf, "", &last), "\\*sep");
}
