#include "lib/encoding/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string armour(const std::string &data, const char *type)
{
  std::vector<char> out(pem_encoded_size(data.size(), type));
  EXPECT_EQ(pem_encode(out.data(), out.size(), data.data(), data.size(), type), 0);
  return out.data();
}

int unarmour(const std::string &text, const char *type, std::string *out)
{
  std::vector<char> buf(text.size() + 1);
  int n = pem_decode(buf.data(), buf.size(), text.data(), text.size(), type);
  if (n >= 0)
    *out = std::string(buf.data(), n);
  return n;
}

TEST(Pem, EncodeLayoutAndSize)
{
  const std::string data(49, 'x');
  const std::string text = armour(data, "RSA PUBLIC KEY");
  EXPECT_EQ(text.size() + 1, pem_encoded_size(49, "RSA PUBLIC KEY"));
  EXPECT_EQ(text,
            "-----BEGIN RSA PUBLIC KEY-----\n"
            "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\n"
            "eA==\n"
            "-----END RSA PUBLIC KEY-----\n");
  std::vector<char> small(pem_encoded_size(49, "X") - 1);
  EXPECT_EQ(pem_encode(small.data(), small.size(), data.data(), data.size(), "X"), -1);
}

TEST(Pem, RoundTrip)
{
  for (size_t len : {1, 2, 3, 47, 48, 49, 140, 270}) {
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i)
      data[i] = static_cast<char>(i * 37 + 11);
    std::string back;
    ASSERT_EQ(unarmour(armour(data, "KEY"), "KEY", &back), int(len));
    EXPECT_EQ(back, data);
  }
}

TEST(Pem, Decode)
{
  const std::string body = "-----BEGIN KEY-----\nAQID\n-----END KEY-----\n";
  struct {
    std::string text;
    int result;
  } const cases[] = {
      {body, 3},
      {"\n\n  # a comment\n\t# another\r\n" + body, 3},           // leading blanks and comments
      {body + "trailing garbage\n-----BEGIN KEY-----\n", 3},      // ignored after END
      {"-----BEGIN KEY-----\nAQID\n-----END KEY-----", 3},        // no final line feed
      {"-----BEGIN OTHER-----\nAQID\n-----END OTHER-----\n", -1}, // another type
      {"-----BEGIN KEY-----\r\nAQID\r\n-----END KEY-----\r\n", -1},
      {"-----BEGIN KEY-----\nAQID\n", -1},                        // no END marker
      {"-----BEGIN KEY-----\nAQ*D\n-----END KEY-----\n", -1},     // bad base64
      {"x-----BEGIN KEY-----\nAQID\n-----END KEY-----\n", -1},
      {"", -1},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(unarmour(c.text, "KEY", &out), c.result) << c.text;
    if (c.result == 3) {
      EXPECT_EQ(out, "\x01\x02\x03");
    }
  }
}

}  // namespace
