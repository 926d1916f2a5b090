/*
 * Predicates over 0 to 255 are turned into lookup tables while the program is compiled, so there
 * is no start-up step and no state that can change at run time. Class membership is packed into
 * eight 32-bit words per class, while the case maps hold one output byte per input byte. The test
 * and mapping functions narrow their argument to a byte and then index a table, which also makes
 * them usable in constant expressions.
 */
#pragma once
// Character classes and case maps that never consult the process locale.
// Only ASCII characters are members; bytes 128-255 belong to no class and
// are left alone by the case maps.

#include <cstdint>

namespace zub_ctype_detail {

// One bit per byte value: byte / 32 selects the word, byte % 32 the bit.
template <class Pred>
constexpr uint32_t bit_table_word(int word, Pred pred)
{
  // The predicate sees the full byte value: word 2, bit 1 asks about 65, which is 'A'. The shifted
  // 1 is unsigned because bit 31 is set too.
  uint32_t w = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (pred(word * 32 + bit))
      w |= uint32_t(1) << bit;
  return w;
}

struct bit_table {
  uint32_t words[8];
};

// The predicate must be callable in a constant expression and accept each value from 0 to 255.
// Bytes arrive here as non-negative ints, never as negative chars.
template <class Pred>
constexpr bit_table make_bit_table(Pred pred)
{
  bit_table t{};
  for (int i = 0; i < 8; ++i)
    t.words[i] = bit_table_word(i, pred);
  return t;
}

struct byte_map {
  uint8_t bytes[256];
};

// The function's result is cut to eight bits, so it should return a byte value for each input. The
// identity branch in the case maps is what leaves digits, punctuation and high bytes unchanged.
template <class Fn>
constexpr byte_map make_byte_map(Fn fn)
{
  byte_map m{};
  for (int i = 0; i < 256; ++i)
    m.bytes[i] = uint8_t(fn(i));
  return m;
}

constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

} // namespace zub_ctype_detail

inline constexpr zub_ctype_detail::bit_table ZUB_ISALPHA_TABLE =
    zub_ctype_detail::make_bit_table([](int c) {
      return zub_ctype_detail::is_upper(c) || zub_ctype_detail::is_lower(c);
    });
inline constexpr zub_ctype_detail::bit_table ZUB_ISALNUM_TABLE =
    zub_ctype_detail::make_bit_table([](int c) {
      return zub_ctype_detail::is_upper(c) || zub_ctype_detail::is_lower(c) ||
             zub_ctype_detail::is_digit(c);
    });
inline constexpr zub_ctype_detail::bit_table ZUB_ISDIGIT_TABLE =
    zub_ctype_detail::make_bit_table(zub_ctype_detail::is_digit);
inline constexpr zub_ctype_detail::bit_table ZUB_ISXDIGIT_TABLE =
    zub_ctype_detail::make_bit_table([](int c) {
      return zub_ctype_detail::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
// Values 9 to 13 set bits 9 to 13 of word 0, and the space, 32, sets bit 0 of word 1. Vertical tab
// and form feed are therefore members.
inline constexpr zub_ctype_detail::bit_table ZUB_ISSPACE_TABLE =
    zub_ctype_detail::make_bit_table([](int c) { return (c >= 9 && c <= 13) || c == 32; });
inline constexpr zub_ctype_detail::bit_table ZUB_ISPRINT_TABLE =
    zub_ctype_detail::make_bit_table([](int c) { return c >= 32 && c <= 126; });
inline constexpr zub_ctype_detail::bit_table ZUB_ISUPPER_TABLE =
    zub_ctype_detail::make_bit_table(zub_ctype_detail::is_upper);
inline constexpr zub_ctype_detail::bit_table ZUB_ISLOWER_TABLE =
    zub_ctype_detail::make_bit_table(zub_ctype_detail::is_lower);

inline constexpr zub_ctype_detail::byte_map ZUB_TOLOWER_TABLE =
    zub_ctype_detail::make_byte_map([](int c) {
      return zub_ctype_detail::is_upper(c) ? c - 'A' + 'a' : c;
    });
inline constexpr zub_ctype_detail::byte_map ZUB_TOUPPER_TABLE =
    zub_ctype_detail::make_byte_map([](int c) {
      return zub_ctype_detail::is_lower(c) ? c - 'a' + 'A' : c;
    });

// Class tests take a char, an unsigned char or an int holding either.
constexpr bool zub_ctype_test_(const zub_ctype_detail::bit_table &t, int c)
{
  // The narrowing keeps the index in range for a negative char: -1 becomes 255, which reads word
  // 7, bit 31. The shift by 5 divides by 32 and the mask with 31 takes the remainder, so the word
  // index cannot pass 7.
  const uint8_t b = uint8_t(c);
  return (t.words[b >> 5] >> (b & 31)) & 1;
}

constexpr bool ZUB_ISALPHA(int c) { return zub_ctype_test_(ZUB_ISALPHA_TABLE, c); }
constexpr bool ZUB_ISALNUM(int c) { return zub_ctype_test_(ZUB_ISALNUM_TABLE, c); }
constexpr bool ZUB_ISDIGIT(int c) { return zub_ctype_test_(ZUB_ISDIGIT_TABLE, c); }
constexpr bool ZUB_ISXDIGIT(int c) { return zub_ctype_test_(ZUB_ISXDIGIT_TABLE, c); }
constexpr bool ZUB_ISSPACE(int c) { return zub_ctype_test_(ZUB_ISSPACE_TABLE, c); }
constexpr bool ZUB_ISPRINT(int c) { return zub_ctype_test_(ZUB_ISPRINT_TABLE, c); }
constexpr bool ZUB_ISUPPER(int c) { return zub_ctype_test_(ZUB_ISUPPER_TABLE, c); }
constexpr bool ZUB_ISLOWER(int c) { return zub_ctype_test_(ZUB_ISLOWER_TABLE, c); }

// The argument is narrowed to a byte before indexing, so a plain char with its high bit set is a
// valid index and comes back unchanged.
constexpr char ZUB_TOLOWER(int c) { return char(ZUB_TOLOWER_TABLE.bytes[uint8_t(c)]); }
constexpr char ZUB_TOUPPER(int c) { return char(ZUB_TOUPPER_TABLE.bytes[uint8_t(c)]); }

// The value of a hexadecimal digit (either case), or -1.
constexpr int zub_hex_digit_value(int c)
{
  const char ch = char(c);
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  // Letters continue after the ten digits: 'c' gives 2 + 10 = 12.
  if (ch >= 'a' && ch <= 'f')
    return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F')
    return ch - 'A' + 10;
  return -1;
}
