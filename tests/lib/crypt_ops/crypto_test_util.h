/*
 * Turns bytes into lower-case hex and back, so that binary results compare and print as text.
 */
#pragma once
// Hex helpers shared by the crypto tests.

#include <cstdint>
#include <string>
#include <vector>

inline std::string hex_of(const void *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  auto *b = static_cast<const uint8_t *>(p);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

inline std::string hex_of(const std::string &s)
{
  return hex_of(s.data(), s.size());
}

// An odd last digit is ignored, since the loop needs a full pair: abc gives one byte. A pair such
// as zz makes std::stoi throw.
inline std::string unhex(const std::string &h)
{
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string repeat(char c, size_t n)
{
  return std::string(n, c);
}
