/*
 * Tests the base16, base32 and base64 coders. Wrappers size each output buffer with the library's
 * own size macros and functions, so a wrong size shows up in every test that uses them. Known
 * vectors and round trips over the lengths 0 to 300 fix the normal behaviour; tables then cover
 * malformed text, tight buffers and null pointers. Bad text must yield -1, whereas a base16 or
 * base32 encoding buffer that is too small ends the process.
 */
#include "lib/encoding/binascii.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lib/malloc/malloc.h"
#include <random>
#include <string>
#include <vector>

namespace {

std::string b16(const std::string &in)
{
  std::vector<char> out(BASE16_BUFSIZE(in.size()));
  base16_encode(out.data(), out.size(), in.data(), in.size());
  // The string is built up to the first NUL, so the encoder has to terminate its output.
  return out.data();
}

std::string b32(const std::string &in)
{
  std::vector<char> out(base32_encoded_size(in.size()));
  base32_encode(out.data(), out.size(), in.data(), in.size());
  return out.data();
}

std::string b64(const std::string &in, int flags = 0)
{
  std::vector<char> out(base64_encode_size(in.size(), flags) + 1);
  int n = base64_encode(out.data(), out.size(), in.data(), in.size(), flags);
  // The buffer has one byte more than the announced size, for the NUL, so the returned count must
  // equal that announced size.
  EXPECT_EQ(n, int(out.size()) - 1);
  return std::string(out.data(), n);
}

// Decodes into a buffer of exactly `room` bytes; "ERR" on failure.
std::string unb64(const std::string &in, size_t room = 64)
{
  std::vector<char> out(room);
  int n = base64_decode(out.data(), out.size(), in.data(), in.size());
  return n < 0 ? "ERR" : std::string(out.data(), n);
}

// RFC 4648 section 10; base32 is ours in lower case without padding.
TEST(Binascii, Rfc4648Vectors)
{
  struct {
    const char *in, *b16, *b32, *b64;
  } const cases[] = {
      {"", "", "", ""},
      {"f", "66", "my", "Zg=="},
      {"fo", "666F", "mzxq", "Zm8="},
      {"foo", "666F6F", "mzxw6", "Zm9v"},
      {"foob", "666F6F62", "mzxw6yq", "Zm9vYg=="},
      {"fooba", "666F6F6261", "mzxw6ytb", "Zm9vYmE="},
      {"foobar", "666F6F626172", "mzxw6ytboi", "Zm9vYmFy"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(b16(c.in), c.b16);
    EXPECT_EQ(b32(c.in), c.b32);
    EXPECT_EQ(b64(c.in), c.b64);
    EXPECT_EQ(unb64(c.b64), c.in);
    char buf[16];
    const size_t n32 = strlen(c.b32);
    ASSERT_EQ(base32_decode(buf, sizeof(buf), c.b32, n32), 0);
    // base32_decode returns 0 on success and no count, so the length is worked out here: 2
    // characters carry 10 bits, which is 1 whole byte.
    EXPECT_EQ(std::string(buf, n32 * 5 / 8), c.in);
    ASSERT_EQ(base16_decode(buf, sizeof(buf), c.b16, strlen(c.b16)), int(strlen(c.in)));
    EXPECT_EQ(std::string(buf, strlen(c.in)), c.in);
  }
}

TEST(Binascii, RoundTripAllLengths)
{
  // The fixed seed makes a failing length repeatable.
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 300; ++len) {
    std::string data(len, '\0');
    for (auto &ch : data)
      ch = static_cast<char>(rng());
    // The spare bytes keep data() pointing at real storage for length 0. The decoders are told
    // just len, so they have to manage with the exact size.
    std::vector<char> dec(len + 8);

    const std::string h = b16(data);
    ASSERT_EQ(h.size(), 2 * len);
    ASSERT_EQ(base16_decode(dec.data(), len, h.data(), h.size()), int(len));
    ASSERT_EQ(std::string(dec.data(), len), data);

    const std::string t = b32(data);
    ASSERT_EQ(t.size() + 1, base32_encoded_size(len));
    // Five bits go into a character, rounded up: 1 byte takes (8 + 4) / 5 = 2 characters.
    ASSERT_EQ(t.size(), (8 * len + 4) / 5);
    ASSERT_EQ(base32_decode(dec.data(), len, t.data(), t.size()), 0);
    ASSERT_EQ(std::string(dec.data(), len), data) << len;

    for (int flags : {0, BASE64_ENCODE_MULTILINE}) {
      const std::string s = b64(data, flags);
      ASSERT_EQ(base64_decode(dec.data(), len, s.data(), s.size()), int(len));
      ASSERT_EQ(std::string(dec.data(), len), data) << len;
    }

    std::vector<char> np(base64_encode_size(len, 0) + 1);
    const int n = base64_encode_nopad(np.data(), np.size(), data.data(), len);
    // Four characters for three bytes, rounded up: 1 byte gives 6 / 3 = 2 characters and 2 bytes
    // give 10 / 3 = 3.
    ASSERT_EQ(n, int((4 * len + 2) / 3));
    ASSERT_EQ(strchr(np.data(), '='), nullptr);
    ASSERT_EQ(base64_decode(dec.data(), len, np.data(), n), int(len));
    ASSERT_EQ(std::string(dec.data(), len), data) << len;
    // Cleared so that the last comparison cannot pass on bytes left over from the decode before.
    std::fill(dec.begin(), dec.end(), '\0');
    ASSERT_EQ(base64_decode_exact_nopad(dec.data(), len, np.data(), size_t(n)), int(len));
    ASSERT_EQ(std::string(dec.data(), len), data) << len;
  }
}

// The strict form takes only the unpadded text of exactly the asked length.
TEST(Binascii, Base64DecodeExactNopad)
{
  struct {
    const char *in;
    size_t want;
    const char *out;  // nullptr: -1
  } const cases[] = {
      {"Zg", 1, "f"},          {"Zm8", 2, "fo"},       {"Zm9v", 3, "foo"},
      {"Zm9vYg", 4, "foob"},   {"Zm9vYmE", 5, "fooba"}, {"Zm9vYmFy", 6, "foobar"},
      {"Zh", 1, "f"},          // spare low bits dropped, as base64_decode does
      {"", 0, ""},
      {"Zm9vYg==", 4, nullptr},  // padded
      {"Zm9vYg", 3, nullptr},    // longer than asked
      {"Zm9vY", 4, nullptr},     // shorter than asked
      {"Zm9 vY", 4, nullptr},    // a blank
      {"Zm9vY*", 4, nullptr},
      {"Zm9vY=", 4, nullptr},
  };
  for (const auto &c : cases) {
    char buf[16];
    const int n = base64_decode_exact_nopad(buf, c.want, c.in, strlen(c.in));
    EXPECT_EQ(n < 0 ? "ERR" : std::string(buf, size_t(n)), c.out ? c.out : "ERR") << c.in;
  }
  char buf[4];
  // Six characters are the right number for 4 bytes, so it is the NUL itself that is refused. The
  // explicit length keeps it in the string.
  EXPECT_EQ(base64_decode_exact_nopad(buf, 4, std::string("Zm9v\0g", 6).data(), 6), -1);
}

TEST(Binascii, Base16)
{
  EXPECT_EQ(b16("\x01\xab"), "01AB");
  uint8_t out[2];
  for (const char *in : {"01AB", "01ab", "01aB"}) {
    ASSERT_EQ(base16_decode(out, sizeof(out), in, 4), 2);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xab);
  }
  EXPECT_EQ(base16_decode(out, sizeof(out), "01A", 3), -1);   // odd
  EXPECT_EQ(base16_decode(out, sizeof(out), "0G", 2), -1);    // not hex
  EXPECT_EQ(base16_decode(out, 1, "01AB", 4), -1);            // no room
  uint8_t big[40];
  for (int i = 0; i < 40; ++i)
    big[i] = static_cast<uint8_t>(i);
  // hex_str shows 32 bytes at most, so 40 bytes still give 64 digits.
  EXPECT_EQ(std::string(hex_str(big, sizeof(big))), b16(std::string(big, big + 32)));
  EXPECT_EQ(strlen(hex_str(big, 40)), 64u);
  EXPECT_STREQ(hex_str(big, 2), "0001");
}

TEST(Binascii, Base32Sizes)
{
  EXPECT_EQ(b32(std::string(5, 'x')).size(), 8u);
  // The first five bits are 31, written 7. The other three are filled up to 11100, which is 28 and
  // written 4.
  EXPECT_EQ(b32("\xff"), "74");  // second character ends in zero bits
  EXPECT_EQ(b32(std::string(10, 'x')).size(), 16u);
  EXPECT_EQ(base32_encoded_size(10), 17u);

  uint8_t out[40];
  // The character 7 has the value 31, so 56 of them are 280 one bits, or 35 bytes of 0xff.
  const std::string s16(16, 'a'), s56(56, '7');
  memset(out, 0x55, sizeof(out));
  EXPECT_EQ(base32_decode(out, 10, s16.data(), 16), 0);
  EXPECT_EQ(base32_decode(out, 35, s56.data(), 56), 0);
  for (int i = 0; i < 35; ++i)
    EXPECT_EQ(out[i], 0xff);
  // Upper case decodes the same.
  char a[8], b[8];
  ASSERT_EQ(base32_decode(a, 5, "MZXW6YTB", 8), 0);
  ASSERT_EQ(base32_decode(b, 5, "mzxw6ytb", 8), 0);
  EXPECT_EQ(0, memcmp(a, b, 5));
  EXPECT_EQ(0, memcmp(a, "fooba", 5));
}

TEST(Binascii, Base32IllegalCharacters)
{
  for (const char *bad : {"mzxw6yt0", "mzxw6yt1", "mzxw6yt8", "mzxw6yt9", "mzxw6yt=", "mzxw6y b"}) {
    char out[5];
    // gtest allows one stderr capture at a time, so each has to be fetched before the next round
    // starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(base32_decode(out, sizeof(out), bad, 8), -1) << bad;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("illegal character in base32 encoded string"), std::string::npos) << err;
  }
}

// Text from outside that would overflow the destination is an error, not an
// abort of the process.
TEST(Binascii, Base32OverlongInputIsAnError)
{
  char out[10];
  // 17 characters hold 85 bits: ten whole bytes and 5 spare bits, which are dropped, so the text
  // still fits.
  const std::string s(17, 'a');  // 10.6 bytes
  EXPECT_EQ(base32_decode(out, sizeof(out), s.data(), s.size()), 0);
  const std::string longer(24, 'a');  // 15 bytes
  EXPECT_EQ(base32_decode(out, sizeof(out), longer.data(), longer.size()), -1);
  // The claimed length runs far past the 24 real characters, so it has to be refused before the
  // text is read.
  EXPECT_EQ(base32_decode(out, sizeof(out), longer.data(), SIZE_T_CEILING / 5), -1);
}

TEST(Binascii, Base64MultiLine)
{
  const std::string s48(48, 'x'), s49(49, 'x');
  // 48 bytes fill one line of 64 characters plus its newline, 65. The 49th byte adds a group of
  // four and another newline, 70, while empty input gets no newline at all.
  EXPECT_EQ(base64_encode_size(48, BASE64_ENCODE_MULTILINE), 65u);
  EXPECT_EQ(base64_encode_size(49, BASE64_ENCODE_MULTILINE), 70u);
  EXPECT_EQ(base64_encode_size(0, BASE64_ENCODE_MULTILINE), 0u);
  const std::string e48 = b64(s48, BASE64_ENCODE_MULTILINE);
  ASSERT_EQ(e48.size(), 65u);
  EXPECT_EQ(e48.find('\n'), 64u);
  const std::string e49 = b64(s49, BASE64_ENCODE_MULTILINE);
  ASSERT_EQ(e49.size(), 70u);
  EXPECT_EQ(e49.substr(64), "\neA==\n");
  EXPECT_EQ(e49.substr(0, 64), e48.substr(0, 64));
  const std::string e1 = b64("\x01", BASE64_ENCODE_MULTILINE);
  EXPECT_EQ(e1, "AQ==\n");
  // 20 and 32 bytes without padding.
  char np[64];
  EXPECT_EQ(base64_encode_nopad(np, sizeof(np), std::string(20, 'a').data(), 20), 27);
  EXPECT_EQ(base64_encode_nopad(np, sizeof(np), std::string(32, 'a').data(), 32), 43);
}

TEST(Binascii, Base64EncodeErrors)
{
  char out[8];
  // Exactly enclen bytes leaves no room for the NUL.
  EXPECT_EQ(base64_encode(out, 4, "abc", 3, 0), -1);
  // The returned count leaves out the NUL, but its room is required: 4 characters need 5 bytes,
  // and empty text still needs 1.
  EXPECT_EQ(base64_encode(out, 5, "abc", 3, 0), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(base64_encode(nullptr, 5, "abc", 3, 0), -1);
  EXPECT_EQ(base64_encode(out, 5, nullptr, 3, 0), -1);
  EXPECT_EQ(base64_encode(out, 1, "", 0, 0), 0);
  EXPECT_STREQ(out, "");
}

TEST(Binascii, Base64Decode)
{
  // A single character left after the groups of four holds 6 bits, too few for a byte. That makes
  // the text an error; the character is not just dropped.
  struct {
    const char *in;
    const char *out;  // nullptr: -1
  } const cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {" Zm 9v\r\n\tYm\x0b" "Fy ", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},        // padding optional
      {"Zm9=vYg==", "fo"},       // "=" ends the data
      {"Zm9vYmE=garbage!", "fooba"},
      {"Zm9v\fYmFy", nullptr},   // form feed is not whitespace
      {"Zm9v*", nullptr},
      {"Z", nullptr},            // one data character left over
      {"Zm9vY", nullptr},        // five in all
      {"Zm9vY===", nullptr},
      {"Zh==", "f"},             // low bits of the last character are not tested
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(unb64(c.in), c.out ? c.out : "ERR") << c.in;
  EXPECT_EQ(unb64(std::string("Zm9v\0YmFy", 9)), "ERR");  // NUL is invalid

  // Room: each group needs its whole output.
  EXPECT_EQ(unb64("Zm9vYmFy", 6), "foobar");
  EXPECT_EQ(unb64("Zm9vYmFy", 5), "ERR");
  EXPECT_EQ(unb64("Zm9vYmE", 5), "fooba");
  EXPECT_EQ(unb64("Zm9vYmE", 4), "ERR");
  // The first group fills all 3 bytes and leaves no place for the b of the second.
  EXPECT_EQ(unb64("Zm9vYg", 3), "ERR");
}

// What an empty std::vector's data() gives: the decoders must not touch it.
TEST(Binascii, DecodersAcceptANullEmptyDestination)
{
  using decoder = int (*)(void *, size_t, const char *, size_t);
  struct {
    const char *name;
    decoder fn;
    const char *nonempty;  // decodes to at least one byte
  } const cases[] = {
      {"base16", base16_decode, "ab"},
      {"base32", base32_decode, "mfrg"},
      {"base64", base64_decode, "YWJj"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.fn(nullptr, 0, "", 0), 0) << c.name;
    EXPECT_EQ(c.fn(nullptr, 0, nullptr, 0), 0) << c.name;
    // Text that yields data has to fail on the missing room before anything is written through the
    // null pointer.
    EXPECT_EQ(c.fn(nullptr, 0, c.nonempty, strlen(c.nonempty)), -1) << c.name;
  }
}

TEST(BinasciiDeathTest, CallerSizeErrorsAreFatal)
{
  char out[4];
  // With the NUL, ab takes 5 bytes in base16 and abc takes 6 in base32, so 4 are too few. The
  // backslashes are there because the expected message is a regular expression.
  EXPECT_DEATH(base16_encode(out, 4, "ab", 2), "destlen >= BASE16_BUFSIZE\\(srclen\\)");
  EXPECT_DEATH(base32_encode(out, 4, "abc", 3), "base32_encoded_size\\(srclen\\) <= destlen");
  EXPECT_DEATH((void)base64_encode_size(size_t(INT32_MAX) + 1, 0), "srclen < INT_MAX");
}

}  // namespace
