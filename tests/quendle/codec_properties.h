#pragma once
// What every valid encoding of a record must satisfy, run over each vector
// of the record tests. Inputs and outputs live in buffers of exactly the
// tested size, so that the sanitizer build catches any access past them.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// "00 06 7f" -> {0x00, 0x06, 0x7f}; spaces are ignored.
inline bytes hex(const std::string &text)
{
  bytes out;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c)))
      digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes filled(size_t n, uint8_t first)
{
  bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = uint8_t(first + i);
  return out;
}

// The operations of one record, a context already bound where it takes one.
template <class T>
struct codec {
  std::function<ssize_t(T **, const uint8_t *, size_t)> parse;
  std::function<ssize_t(uint8_t *, size_t, const T *)> encode;
  std::function<ssize_t(const T *)> encoded_len;
  void (*free)(T *);
};

// Parses `input` from an exact-size copy; the result is owned by the caller.
template <class T>
ssize_t parse_copy(const codec<T> &c, T **out, const bytes &input, size_t n)
{
  bytes copy(input.begin(), input.begin() + ssize_t(n));
  return c.parse(out, copy.data(), copy.size());
}

// Encodes `obj` into an exact-size buffer of `avail` bytes.
template <class T>
ssize_t encode_into(const codec<T> &c, const T *obj, size_t avail, bytes *out = nullptr)
{
  bytes buf(avail);
  ssize_t r = c.encode(buf.data(), buf.size(), obj);
  if (out)
    *out = buf;
  return r;
}

// Encode of `obj` gives exactly `wire`, and -2 into any smaller buffer.
template <class T>
void expect_encodes_to(const codec<T> &c, const T *obj, const bytes &wire)
{
  EXPECT_EQ(c.encoded_len(obj), ssize_t(wire.size()));
  bytes out;
  EXPECT_EQ(encode_into(c, obj, wire.size(), &out), ssize_t(wire.size()));
  EXPECT_EQ(out, wire);
  EXPECT_EQ(encode_into(c, obj, wire.size() + 7, &out), ssize_t(wire.size()));
  for (size_t avail = 0; avail < wire.size(); ++avail)
    ASSERT_EQ(encode_into(c, obj, avail), -2) << "avail " << avail;
}

// For a record that does not run to the end of its input: parse takes
// exactly `wire` (trailing bytes are left alone), re-encodes it byte for
// byte, and gives -2 with a null output for every shorter prefix. `fields`,
// when given, checks the parsed record.
template <class T>
void expect_wire_form(const codec<T> &c, const bytes &wire,
                      const std::function<void(const T *)> &fields = nullptr)
{
  bytes padded = cat({wire, hex("aa 55 00 ff")});
  T *obj = nullptr;
  ASSERT_EQ(parse_copy(c, &obj, padded, padded.size()), ssize_t(wire.size()));
  ASSERT_NE(obj, nullptr);
  if (fields)
    fields(obj);
  expect_encodes_to(c, obj, wire);
  c.free(obj);
  for (size_t n = 0; n < wire.size(); ++n) {
    T *t = reinterpret_cast<T *>(&padded);  // must be replaced by null
    ASSERT_EQ(parse_copy(c, &t, wire, n), -2) << "prefix of " << n << " bytes";
    ASSERT_EQ(t, nullptr);
  }
}

// Parse of `input` fails with `expected` and leaves a null output.
template <class T>
void expect_parse_fails(const codec<T> &c, const bytes &input, ssize_t expected)
{
  T *t = reinterpret_cast<T *>(const_cast<bytes *>(&input));
  EXPECT_EQ(parse_copy(c, &t, input, input.size()), expected);
  EXPECT_EQ(t, nullptr);
}
