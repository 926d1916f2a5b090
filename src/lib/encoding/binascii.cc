#include "lib/encoding/binascii.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char base32_chars[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char base64_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse tables: the value of each byte, or one of these markers.
constexpr uint8_t X = 255;   // invalid
constexpr uint8_t SP = 64;   // skipped whitespace
constexpr uint8_t PAD = 65;  // "=": end of the data

constexpr std::array<int8_t, 256> hex_decode_table = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i)
    t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<int8_t>(10 + i);
    t['a' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

constexpr std::array<uint8_t, 256> base32_decode_table = [] {
  std::array<uint8_t, 256> t{};
  t.fill(X);
  for (int i = 0; i < 26; ++i) {
    t['a' + i] = static_cast<uint8_t>(i);
    t['A' + i] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 6; ++i)
    t['2' + i] = static_cast<uint8_t>(26 + i);
  return t;
}();

}  // namespace

// The base64 reverse table; form feed and NUL are invalid, not whitespace.
constexpr std::array<uint8_t, 256> base64_decode_table = [] {
  std::array<uint8_t, 256> t{};
  t.fill(X);
  for (int i = 0; i < 64; ++i)
    t[static_cast<uint8_t>(base64_chars[i])] = static_cast<uint8_t>(i);
  for (uint8_t c : {9, 10, 11, 13, 32})
    t[c] = SP;
  t['='] = PAD;
  return t;
}();

// The digit value of each byte already moved to its place in a group of
// four (the first digit's table holds v << 18, the last's v); bit 31 marks
// a byte outside the alphabet. A group is then four loads and three ors.
struct base64_group_tables_t {
  uint32_t t[4][256];
};
constexpr base64_group_tables_t base64_group_tables = [] {
  base64_group_tables_t g{};
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 256; ++c) {
      const uint8_t v = base64_decode_table[size_t(c)];
      g.t[k][c] = v < 64 ? uint32_t(v) << (18 - 6 * k) : 0x80000000u;
    }
  return g;
}();

void base16_encode(char *dest, size_t destlen, const void *src, size_t srclen)
{
  zub_require(srclen < SIZE_T_CEILING / 2 - 1);
  zub_require(destlen >= BASE16_BUFSIZE(srclen));
  zub_require(destlen < SIZE_T_CEILING);
  memset(dest, 0, destlen);
  const uint8_t *in = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < srclen; ++i) {
    dest[2 * i] = hex_digits[in[i] >> 4];
    dest[2 * i + 1] = hex_digits[in[i] & 0xf];
  }
  dest[2 * srclen] = '\0';
}

int base16_decode(void *dest, size_t destlen, const char *src, size_t srclen)
{
  if ((srclen % 2) != 0 || destlen < srclen / 2 || destlen > INT_MAX)
    return -1;
  // An empty destination may be null (an empty vector's data()).
  if (destlen)
    memset(dest, 0, destlen);
  uint8_t *out = static_cast<uint8_t *>(dest);
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  for (size_t i = 0; i < srclen / 2; ++i) {
    const int hi = hex_decode_table[in[2 * i]];
    const int lo = hex_decode_table[in[2 * i + 1]];
    if (hi < 0 || lo < 0)
      return -1;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return static_cast<int>(srclen / 2);
}

const char *hex_str(const void *from, size_t fromlen)
{
  static char buf[65];
  if (fromlen > 32)
    fromlen = 32;
  base16_encode(buf, sizeof(buf), from, fromlen);
  return buf;
}

size_t base32_encoded_size(size_t srclen)
{
  // ceil(8 * srclen / 5) without overflowing the product.
  return (srclen / 5) * 8 + ((srclen % 5) * 8 + 4) / 5 + 1;
}

void base32_encode(char *dest, size_t destlen, const void *src, size_t srclen)
{
  zub_require(base32_encoded_size(srclen) <= destlen);
  zub_require(destlen < SIZE_T_CEILING);
  memset(dest, 0, destlen);
  const uint8_t *in = static_cast<const uint8_t *>(src);
  size_t n = 0;
  // Five input bytes make eight characters; the last group is zero-filled.
  uint64_t acc = 0;
  int acc_bits = 0;
  for (size_t i = 0; i < srclen; ++i) {
    acc = (acc << 8) | in[i];
    acc_bits += 8;
    while (acc_bits >= 5) {
      acc_bits -= 5;
      dest[n++] = base32_chars[(acc >> acc_bits) & 31];
    }
  }
  if (acc_bits > 0)
    dest[n++] = base32_chars[(acc << (5 - acc_bits)) & 31];
  dest[n] = '\0';
}

int base32_decode(void *dest, size_t destlen, const char *src, size_t srclen)
{
  zub_require(destlen < SIZE_T_CEILING);
  // The text comes from outside: one too long for the destination is an
  // error, not a reason to stop the process.
  if (srclen >= SIZE_T_CEILING / 5 || (srclen * 5) / 8 > destlen)
    return -1;
  // An empty destination may be null (an empty vector's data()).
  if (destlen)
    memset(dest, 0, destlen);
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  for (size_t i = 0; i < srclen; ++i) {
    if (base32_decode_table[in[i]] == X) {
      log_warn(LD_GENERAL, "illegal character in base32 encoded string");
      return -1;
    }
  }
  uint8_t *out = static_cast<uint8_t *>(dest);
  const size_t n_out = (srclen * 5) / 8;
  size_t n = 0;
  uint64_t acc = 0;
  int acc_bits = 0;
  for (size_t i = 0; i < srclen && n < n_out; ++i) {
    acc = (acc << 5) | base32_decode_table[in[i]];
    acc_bits += 5;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> acc_bits);
    }
  }
  return 0;
}

size_t base64_encode_size(size_t srclen, int flags)
{
  zub_require(srclen < INT_MAX);
  zub_require((srclen + 2) / 3 < INT_MAX / 4);
  size_t enclen = 4 * ((srclen + 2) / 3);
  if (flags & BASE64_ENCODE_MULTILINE)
    enclen += (enclen + 63) / 64;
  zub_require(enclen < INT_MAX && (enclen == 0 || enclen > srclen));
  return enclen;
}

int base64_encode(char *dest, size_t destlen, const void *src, size_t srclen, int flags)
{
  if (!src || !dest)
    return -1;
  const size_t enclen = base64_encode_size(srclen, flags);
  if (destlen > SIZE_T_CEILING || enclen > INT_MAX || destlen < enclen + 1)
    return -1;
  memset(dest, 0, destlen);
  const uint8_t *in = static_cast<const uint8_t *>(src);
  const bool multiline = (flags & BASE64_ENCODE_MULTILINE) != 0;
  // A line is 64 characters, so 48 input bytes; without the flag, one line.
  const size_t line_bytes = multiline ? 48 : srclen;
  char *o = dest;
  size_t i = 0;
  while (i < srclen) {
    const size_t line_end = srclen - i > line_bytes ? i + line_bytes : srclen;
    for (; i + 3 <= line_end; i += 3) {
      const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
      o[0] = base64_chars[v >> 18];
      o[1] = base64_chars[(v >> 12) & 63];
      o[2] = base64_chars[(v >> 6) & 63];
      o[3] = base64_chars[v & 63];
      o += 4;
    }
    if (i < line_end) {
      const size_t rest = line_end - i;
      const uint32_t v = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
      o[0] = base64_chars[v >> 18];
      o[1] = base64_chars[(v >> 12) & 63];
      o[2] = rest == 2 ? base64_chars[(v >> 6) & 63] : '=';
      o[3] = '=';
      o += 4;
      i = line_end;
    }
    if (multiline)
      *o++ = '\n';
  }
  *o = '\0';
  zub_require(static_cast<size_t>(o - dest) == enclen);
  return static_cast<int>(enclen);
}

int base64_encode_nopad(char *dest, size_t destlen, const void *src, size_t srclen)
{
  const int n = base64_encode(dest, destlen, src, srclen, 0);
  if (n < 1)
    return n;
  zub_require(static_cast<size_t>(n) < destlen && dest[n] == '\0');
  char *w = dest;
  for (const char *r = dest; *r; ++r) {
    if (*r != '=' && *r != '\n')
      *w++ = *r;
  }
  *w = '\0';
  return static_cast<int>(w - dest);
}

int base64_decode_exact_nopad(void *dest, size_t destlen, const char *src, size_t srclen)
{
  if (destlen > INT_MAX / 2 || srclen != (destlen * 4 + 2) / 3)
    return -1;
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  uint8_t *out = static_cast<uint8_t *>(dest);
  const auto &t = base64_group_tables.t;
  // Every character is read; one outside the alphabet shows in bit 31.
  uint32_t any = 0;
  size_t i = 0, n = 0;
  for (; srclen - i >= 4; i += 4, n += 3) {
    const uint32_t g = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
    any |= g;
    out[n] = uint8_t(g >> 16);
    out[n + 1] = uint8_t(g >> 8);
    out[n + 2] = uint8_t(g);
  }
  // The last group's spare low bits are dropped, as base64_decode does.
  if (srclen - i == 2) {
    const uint32_t g = t[0][in[i]] | t[1][in[i + 1]];
    any |= g;
    out[n++] = uint8_t(g >> 16);
  } else if (srclen - i == 3) {
    const uint32_t g = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]];
    any |= g;
    out[n++] = uint8_t(g >> 16);
    out[n++] = uint8_t(g >> 8);
  }
  return any & 0x80000000u ? -1 : int(n);
}

int base64_decode(void *dest, size_t destlen, const char *src, size_t srclen)
{
  if (destlen > INT_MAX)
    return -1;
  // An empty destination may be null (an empty vector's data()).
  if (destlen)
    memset(dest, 0, destlen);
  uint8_t *out = static_cast<uint8_t *>(dest);
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  size_t n = 0;
  uint32_t acc = 0;
  int n_chars = 0;
  const auto &t = base64_group_tables.t;
  for (size_t i = 0; i < srclen; ++i) {
    if (n_chars == 0) {
      // Whole groups of four digits, the common case (a line of a PEM
      // block is sixteen), four at a step until one holds anything else.
      for (size_t groups = std::min((srclen - i) / 4, (destlen - n) / 3); groups; --groups) {
        const uint32_t g = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
        if (g & 0x80000000u)
          break;
        out[n] = static_cast<uint8_t>(g >> 16);
        out[n + 1] = static_cast<uint8_t>(g >> 8);
        out[n + 2] = static_cast<uint8_t>(g);
        n += 3;
        i += 4;
      }
      if (i == srclen)
        break;
    }
    const uint8_t v = base64_decode_table[in[i]];
    if (v < 64) {
      acc = (acc << 6) | v;
      if (++n_chars == 4) {
        if (destlen - n < 3)
          return -1;
        out[n++] = static_cast<uint8_t>(acc >> 16);
        out[n++] = static_cast<uint8_t>(acc >> 8);
        out[n++] = static_cast<uint8_t>(acc);
        acc = 0;
        n_chars = 0;
      }
    } else if (v == SP) {
      continue;
    } else if (v == PAD) {
      break;
    } else {
      return -1;
    }
  }
  switch (n_chars) {
    case 0:
      break;
    case 1:
      return -1;
    case 2:
      if (destlen - n < 1)
        return -1;
      out[n++] = static_cast<uint8_t>(acc >> 4);
      break;
    case 3:
      if (destlen - n < 2)
        return -1;
      out[n++] = static_cast<uint8_t>(acc >> 10);
      out[n++] = static_cast<uint8_t>(acc >> 2);
      break;
  }
  zub_require(n <= destlen);
  return static_cast<int>(n);
}
