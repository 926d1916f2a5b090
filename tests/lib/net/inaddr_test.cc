#include "lib/net/inaddr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

std::string v6_text(const uint8_t b[16])
{
  char buf[64];
  const char *r = zub_inet_ntop(AF_INET6, b, buf, sizeof(buf));
  return r ? r : "<null>";
}

// Parses with the system converter, which serves as an independent reading.
bool sys_pton6(const char *s, uint8_t out[16])
{
  return inet_pton(AF_INET6, s, out) == 1;
}

}  // namespace

TEST(InetAton, AcceptsOnlyFourShortFields)
{
  struct {
    const char *in;
    int ok;
    uint32_t host_order;
  } cases[] = {
      {"1.2.3.4", 1, 0x01020304},
      {"001.2.3.4", 1, 0x01020304},
      {"0.0.0.0", 1, 0},
      {"255.255.255.255", 1, 0xffffffff},
      {"010.0.0.1", 1, 0x0a000001},  // leading zeros are decimal, not octal
      {"256.1.1.1", 0, 0},
      {"1.2.3", 0, 0},
      {"1.2.3.4 ", 0, 0},
      {" 1.2.3.4", 0, 0},
      {"1.2.3.4x", 0, 0},
      {"1.2.3.4.", 0, 0},
      {"1234.1.1.1", 0, 0},
      {"1.2.3.0004", 0, 0},
      {"1..2.3", 0, 0},
      {".1.2.3", 0, 0},
      {"+1.2.3.4", 0, 0},
      {"0x1.2.3.4", 0, 0},
      {"1.2.3.-4", 0, 0},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    struct in_addr a = {0x5a5a5a5a};
    EXPECT_EQ(zub_inet_aton(c.in, &a), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ntohl(a.s_addr), c.host_order) << c.in;
    }
    EXPECT_EQ(zub_inet_pton(AF_INET, c.in, &a), c.ok) << c.in;
  }
}

TEST(InetNtoa, BoundedOutput)
{
  const struct in_addr a = {htonl(0x01020304)};
  char buf[16];
  EXPECT_EQ(zub_inet_ntoa(a, buf, 8), 7);
  EXPECT_STREQ(buf, "1.2.3.4");
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(zub_inet_ntoa(a, buf, 7), -1);
  EXPECT_STREQ(buf, "1.2.3.");  // cut, still terminated
  EXPECT_EQ(zub_inet_ntop(AF_INET, &a, buf, 7), nullptr);
  const struct in_addr m = {0xffffffff};
  EXPECT_EQ(zub_inet_ntoa(m, buf, 16), 15);
  EXPECT_STREQ(buf, "255.255.255.255");
}

TEST(InetPton6, AcceptedForms)
{
  struct {
    const char *in;
    const char *canonical;  // what zub_inet_ntop writes for the same bytes
  } cases[] = {
      // RFC 4291, section 2.2.
      {"2001:DB8:0:0:8:800:200C:417A", "2001:db8::8:800:200c:417a"},
      {"2001:DB8::8:800:200C:417A", "2001:db8::8:800:200c:417a"},
      {"FF01:0:0:0:0:0:0:101", "ff01::101"},
      {"FF01::101", "ff01::101"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:13.1.68.3", "::13.1.68.3"},
      {"::13.1.68.3", "::13.1.68.3"},
      {"0:0:0:0:0:FFFF:129.144.52.38", "::ffff:129.144.52.38"},
      {"::FFFF:129.144.52.38", "::ffff:129.144.52.38"},
      // RFC 5952, sections 4.1 to 4.3.
      {"2001:0db8::0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8::aaaa:0:0:1", "2001:db8::aaaa:0:0:1"},
      {"2001:DB8::AAAA:0:0:1", "2001:db8::aaaa:0:0:1"},
      // Compression at either end and in the middle.
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::1", "fe80::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::0.1.0.0", "::1:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // A colon right after the last group is tolerated.
      {"1:2:3:4:5:6:7:8:", "1:2:3:4:5:6:7:8"},
      {"1::2:", "1::2"},
  };
  for (const auto &c : cases) {
    uint8_t ours[16], sys[16];
    ASSERT_EQ(zub_inet_pton(AF_INET6, c.in, ours), 1) << c.in;
    EXPECT_EQ(v6_text(ours), c.canonical) << c.in;
    // The canonical text means the same bytes to the system converter.
    ASSERT_TRUE(sys_pton6(c.canonical, sys)) << c.canonical;
    EXPECT_EQ(0, memcmp(ours, sys, 16)) << c.in;
  }
}

TEST(InetPton6, RefusedForms)
{
  const char *cases[] = {
      "",          ":",           ":1",          "1",
      "1:::2",     "1::2::3",     ":::",         "12345::",
      "0x1::",     "1:2:3:4:5:6:7:8:9",          "1:2:3:4:5:6:7",
      "::1.2.3",   "1.2.3.4",     ".1.2.3.4",    "::1.2.3.4.5",
      "::ffff:1.2.3.4x",          "::ffff:a1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",    "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",        "1:2:3:4::5:6:7:8",
      "1::2:3:4:5:6:7:8",         "g::1",        "1:2:3:4:5:6:7:8:9:",
      "1::2::",    "[::1]",       "::1 ",        " ::1",
      "1:2.3.4.5:6",              "1::2:3.4",    "::1%eth0",
      "1:2:3:4:5:6:7:8::1",       "::256.1.1.1", "1:2:3:4:5:6::1.2.3.4",
  };
  for (const char *c : cases) {
    uint8_t out[16];
    memset(out, 0xa5, sizeof(out));
    EXPECT_EQ(zub_inet_pton(AF_INET6, c, out), 0) << c;
  }
  uint8_t out[16];
  EXPECT_EQ(zub_inet_pton(AF_UNIX, "::1", out), -1);
  EXPECT_EQ(zub_inet_ntop(AF_UNIX, out, reinterpret_cast<char *>(out), 16), nullptr);
}

TEST(InetNtop6, NeedsRoomForTextAndNul)
{
  uint8_t b[16];
  memset(b, 0xff, sizeof(b));
  char buf[64];
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(zub_inet_ntop(AF_INET6, b, buf, 39), nullptr);
  EXPECT_EQ(buf[0], 'X');  // nothing written when it does not fit
  ASSERT_EQ(zub_inet_ntop(AF_INET6, b, buf, 40), buf);
  EXPECT_EQ(strlen(buf), 39u);
}

TEST(InetNtop6, RoundTripsRandomAddresses)
{
  std::mt19937 rng(4711);
  for (int i = 0; i < 20000; ++i) {
    uint8_t b[16];
    for (auto &x : b)
      x = uint8_t(rng());
    // Runs of zero groups and the IPv4-bearing prefixes are what the
    // formatter treats specially.
    const unsigned shape = rng() % 4;
    if (shape == 1) {
      const unsigned start = rng() % 8, len = rng() % (9 - start);
      memset(b + 2 * start, 0, 2 * len);
    } else if (shape == 2) {
      memset(b, 0, 10);
      b[10] = b[11] = 0xff;
    } else if (shape == 3) {
      memset(b, 0, 12);
    }
    const std::string text = v6_text(b);
    uint8_t back[16], sys[16];
    ASSERT_EQ(zub_inet_pton(AF_INET6, text.c_str(), back), 1) << text;
    ASSERT_EQ(0, memcmp(b, back, 16)) << text;
    ASSERT_TRUE(sys_pton6(text.c_str(), sys)) << text;
    ASSERT_EQ(0, memcmp(b, sys, 16)) << text;
  }
}
