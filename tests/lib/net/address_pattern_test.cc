/*
 * Checks how zub_addr_parse_mask_ports() reads an address pattern with an optional mask and port
 * range, and how it refuses bad ones. The table tests hand each PatternCase row to run(), which
 * makes the call, captures the log and compares the outputs. A row's want field decides which
 * output pointers are null, and so which expected values count. Tests that need the raw log or a
 * crash call the parser directly, and the last one covers parse_port_range() and
 * addr_mask_get_bits().
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/net/address.h"
#include "lib/net/net_test_util.h"

using net_test::str;

namespace {

// Which outputs the caller asks for.
enum Want { ALL, NO_MASK, ONE_PORT, NO_PORTS };

// One pattern and its expected outcome. result is the address family on success, AF_UNSPEC for a
// star that covers both families, or -1 for a refusal. Refused rows fill the address, mask and
// ports with null and zeros, which are not compared.
struct PatternCase {
  std::string pattern;
  unsigned flags;
  Want want;
  int result;
  const char *address;  // the value on success
  int mask;
  int port_min, port_max;
  const char *message;  // logged on refusal (or the info message)
};

void run(const PatternCase &c)
{
  SCOPED_TRACE(c.pattern + " flags " + std::to_string(c.flags));
  zub_addr_t a;
  // No row expects 99 as a mask or 7 as a port, so an output the parser fails to write shows up as
  // a mismatch.
  maskbits_t mask = 99;
  uint16_t lo = 7, hi = 7;
  LogCapture log;
  // A null pointer means the caller has no place for that part. ONE_PORT passes the low port but a
  // null high one, which demands a single port.
  const int r = zub_addr_parse_mask_ports(c.pattern.c_str(), c.flags, &a,
                                          c.want == NO_MASK ? nullptr : &mask,
                                          c.want == NO_PORTS ? nullptr : &lo,
                                          c.want == ALL || c.want == NO_MASK ? &hi : nullptr);
  EXPECT_EQ(r, c.result);
  // This comes before the early return because a message can go with success too: the wide star
  // logs one and still returns AF_UNSPEC.
  if (c.message) {
    EXPECT_NE(net_test::text(log).find(c.message), std::string::npos) << net_test::text(log);
  }
  if (c.result < 0)
    return;
  // AF_UNSPEC is 0, so it gets past the test for a negative result. Such rows have a null address,
  // which must not reach the string comparison below.
  if (c.result == AF_UNSPEC) {
    EXPECT_EQ(a.family, AF_UNSPEC);
  } else {
    EXPECT_EQ(str(a), c.address);
  }
  if (c.want != NO_MASK) {
    EXPECT_EQ(mask, c.mask);
  }
  if (c.want == ALL || c.want == NO_MASK) {
    EXPECT_EQ(lo, c.port_min);
    EXPECT_EQ(hi, c.port_max);
  } else if (c.want == ONE_PORT) {
    EXPECT_EQ(lo, c.port_min);
  }
}

}  // namespace

TEST(AddressPattern, Wildcards)
{
  // Without this flag a bare star means IPv4, and *4 and *6 are malformed. With it the star covers
  // both families unless one of the star-only flags narrows it. TAPMP_STAR_IPV6_ONLY by itself
  // changes nothing: that row still expects AF_INET.
  const unsigned W = TAPMP_WIDE_STAR;
  // A star gives mask 0 and, when no port follows, the range 1 to 65535. A mask after a star is
  // refused whatever its value, so even *6/0 fails.
  const PatternCase cases[] = {
      {"*", 0, ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
      {"*:80", 0, ALL, AF_INET, "0.0.0.0", 0, 80, 80, nullptr},
      {"*4", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"*4\" in address pattern; rejecting."},
      {"*6", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"*6\" in address pattern; rejecting."},
      {"*", W, ALL, AF_UNSPEC, nullptr, 0, 1, 65535,
       "'\"*\"' expands into rules which apply to all IPv4 and IPv6 addresses. (Use accept/reject "
       "*4:* for IPv4 or accept[6]/reject[6] *6:* for IPv6.)"},
      {"*4:443", W, ALL, AF_INET, "0.0.0.0", 0, 443, 443, nullptr},
      {"*6", W, ALL, AF_INET6, "::", 0, 1, 65535, nullptr},
      {"*", W | TAPMP_STAR_IPV4_ONLY, ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
      {"*", W | TAPMP_STAR_IPV6_ONLY, ALL, AF_INET6, "::", 0, 1, 65535, nullptr},
      {"*", TAPMP_STAR_IPV6_ONLY, ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
      {"*/8", 0, ALL, -1, nullptr, 0, 0, 0, "Found bit prefix with wildcard address; rejecting"},
      {"*6/0", W, ALL, -1, nullptr, 0, 0, 0, "Found bit prefix with wildcard address; rejecting"},
  };
  for (const auto &c : cases)
    run(c);
}

TEST(AddressPattern, WholePatternIsEscapedInTheInfoMessage)
{
  // The info message quotes the pattern; control bytes in it must not reach
  // the log raw.
  zub_addr_t a;
  maskbits_t m;
  uint16_t lo, hi;
  LogCapture log;
  // The text after the colon is not a port number, so the call returns -1, but the info message
  // about the star is logged all the same.
  EXPECT_EQ(zub_addr_parse_mask_ports("*:\x1b[2J\n", TAPMP_WIDE_STAR, &a, &m, &lo, &hi), -1);
  EXPECT_NE(net_test::text(log).find("'\"*:\\033[2J\\n\"' expands into rules"), std::string::npos)
      << net_test::text(log);
  EXPECT_EQ(net_test::text(log).find('\x1b'), std::string::npos);
  for (const auto &m : log.messages()) {
    if (m.msg.find("expands into rules") != std::string::npos) {
      EXPECT_EQ(m.severity, LOG_INFO);
      EXPECT_TRUE(m.domain & LD_GENERAL);
    }
  }
}

// An IPv6 address without brackets can be read when a mask follows, because the slash marks its
// end. 2001:db8::1 has no slash, so it is cut at the first colon and 2001 is refused.
TEST(AddressPattern, Masks)
{
  const PatternCase cases[] = {
      {"1.2.3.4", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      // An empty mask is a typo; read as /0 it would match every address.
      {"1.2.3.4/", 0, ALL, -1, nullptr, 0, 0, 0,
       "Malformed mask on address range \"1.2.3.4/\"; rejecting."},
      {"1.2.3.4/:80", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed mask on address range"},
      {"[::1]/", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed mask on address range"},
      {"1.2.3.4/0", 0, ALL, AF_INET, "1.2.3.4", 0, 1, 65535, nullptr},
      {"1.2.3.4/ 8", 0, ALL, AF_INET, "1.2.3.4", 8, 1, 65535, nullptr},
      {"1.2.3.4/+8", 0, ALL, AF_INET, "1.2.3.4", 8, 1, 65535, nullptr},
      {"1.2.3.4/32", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      {"1.2.3.4/33", 0, ALL, -1, nullptr, 0, 0, 0,
       "Bad number of mask bits (33) on address range; rejecting."},
      {"1.2.3.4/-1", 0, ALL, -1, nullptr, 0, 0, 0, "Bad number of mask bits (-1)"},
      {"1.2.3.4/99999999999999999999", 0, ALL, -1, nullptr, 0, 0, 0, "Bad number of mask bits"},
      {"1.2.3.4/255.255.0.0", 0, ALL, AF_INET, "1.2.3.4", 16, 1, 65535, nullptr},
      {"1.2.3.4/255.255.255.255", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      {"1.2.3.4/0.0.0.0", 0, ALL, AF_INET, "1.2.3.4", 0, 1, 65535, nullptr},
      {"1.2.3.4/255.0.255.0", 0, ALL, -1, nullptr, 0, 0, 0,
       "IPv4-style mask \"255.0.255.0\" is not a prefix address; rejecting."},
      {"1.2.3.4/8x", 0, ALL, -1, nullptr, 0, 0, 0,
       "Malformed mask on address range \"1.2.3.4/8x\"; rejecting."},
      {"[::1]", 0, ALL, AF_INET6, "::1", 128, 1, 65535, nullptr},
      {"[::1]/64", 0, ALL, AF_INET6, "::1", 64, 1, 65535, nullptr},
      {"[::1]/128", 0, ALL, AF_INET6, "::1", 128, 1, 65535, nullptr},
      {"[::1]/129", 0, ALL, -1, nullptr, 0, 0, 0, "Bad number of mask bits (129)"},
      {"[::1]/255.0.0.0", 0, ALL, AF_INET6, "::1", 8, 1, 65535, nullptr},
      {"2001:db8::/32", 0, ALL, AF_INET6, "2001:db8::", 32, 1, 65535, nullptr},
      {"2001:db8::/32:80", 0, ALL, AF_INET6, "2001:db8::", 32, 80, 80, nullptr},
      {"2001:db8::1", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"2001\" in address pattern"},
      // IPv4-mapped: up to 32 bits count within the IPv4 part.
      {"[::ffff:1.2.3.4]", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 128, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/0", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 96, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/24", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 120, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/32", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 128, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/255.255.255.0", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 120, 1, 65535,
       nullptr},
      {"[::ffff:1.2.3.4]/96", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 96, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/100", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 100, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/128", 0, ALL, AF_INET6, "::ffff:1.2.3.4", 128, 1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/40", 0, ALL, -1, nullptr, 0, 0, 0,
       "Bad mask bits 40 for V4-mapped V6 address; rejecting."},
      {"[::ffff:1.2.3.4]/95", 0, ALL, -1, nullptr, 0, 0, 0, "Bad mask bits 95"},
      {"1.2.3.4/8", 0, NO_MASK, -1, nullptr, 0, 0, 0,
       "Unexpected mask in address \"1.2.3.4/8\"; rejecting"},
      {"1.2.3.4:80", 0, NO_MASK, AF_INET, "1.2.3.4", 0, 80, 80, nullptr},
  };
  for (const auto &c : cases)
    run(c);
}

TEST(AddressPattern, Ports)
{
  // Ports come after the mask, and a missing port, an empty one or a star means 1 to 65535. A low
  // bound of 0 in a range is raised to 1, so 0-5 gives 1 to 5, while 80-0 is malformed. With
  // ONE_PORT a pattern without a port is refused, since it stands for the whole range.
  const PatternCase cases[] = {
      {"1.2.3.4:80-90", 0, ALL, AF_INET, "1.2.3.4", 32, 80, 90, nullptr},
      {"1.2.3.4:90-80", 0, ALL, -1, nullptr, 0, 0, 0,
       "Insane port range on address policy; rejecting."},
      {"1.2.3.4:0-5", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 5, nullptr},
      {"1.2.3.4:0", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 0, nullptr},
      {"1.2.3.4:*", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      {"1.2.3.4:", 0, ALL, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      {"1.2.3.4:65535", 0, ALL, AF_INET, "1.2.3.4", 32, 65535, 65535, nullptr},
      {"1.2.3.4:80x", 0, ALL, AF_INET, "1.2.3.4", 32, 80, 80, nullptr},
      {"1.2.3.4:65536", 0, ALL, -1, nullptr, 0, 0, 0,
       "Malformed port \"65536\" on address range; rejecting."},
      {"1.2.3.4:x", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed port \"x\" on address range"},
      {"1.2.3.4:80-0", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed port \"0\" on address range"},
      {"1.2.3.4:80-x", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed port \"x\" on address range"},
      {"1.2.3.4", 0, ONE_PORT, -1, nullptr, 0, 0, 0,
       "Wanted one port from address range, but there are two."},
      {"1.2.3.4:0", 0, ONE_PORT, -1, nullptr, 0, 0, 0,
       "Wanted one port from address range, but there are two."},
      {"1.2.3.4:80-81", 0, ONE_PORT, -1, nullptr, 0, 0, 0,
       "Wanted one port from address range, but there are two."},
      {"1.2.3.4:80", 0, ONE_PORT, AF_INET, "1.2.3.4", 32, 80, 80, nullptr},
      {"1.2.3.4:80", 0, NO_PORTS, -1, nullptr, 0, 0, 0,
       "Unexpected ports in address \"1.2.3.4:80\"; rejecting"},
      {"1.2.3.4/16", 0, NO_PORTS, AF_INET, "1.2.3.4", 16, 0, 0, nullptr},
      {"[::1]:443", 0, ALL, AF_INET6, "::1", 128, 443, 443, nullptr},
      {"[::1]/64:443", 0, ALL, AF_INET6, "::1", 64, 443, 443, nullptr},
      {"[::1]/64:443-444", 0, ALL, AF_INET6, "::1", 64, 443, 444, nullptr},
      // With a mask, a port before it would be silently dropped: refused.
      {"1.2.3.4:80/8", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"1.2.3.4:80\""},
      {"[::1]:80/64", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"[::1]:80\""},
      {"[::1]:80-90/64", 0, NO_MASK, -1, nullptr, 0, 0, 0, "Malformed IP \"[::1]:80-90\""},
  };
  for (const auto &c : cases)
    run(c);
}

TEST(AddressPattern, Refusals)
{
  const std::string p80 = "1.2.3.4/32:" + std::string(69, '1');
  const PatternCase cases[] = {
      {"[::1", 0, ALL, -1, nullptr, 0, 0, 0,
       "No closing IPv6 bracket in address pattern; rejecting."},
      {"", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"\" in address pattern; rejecting."},
      {"example.com:80", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"example.com\""},
      {"1.2.3.4\n:80", 0, ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"1.2.3.4\\n\""},
      {p80 + "1", 0, ALL, -1, nullptr, 0, 0, 0, "Impossibly long IP \"1.2.3.4/32:111"},
      {"[" + std::string(90, ':') + "]", 0, ALL, -1, nullptr, 0, 0, 0, "Impossibly long IP"},
  };
  for (const auto &c : cases)
    run(c);
  // 80 characters is still read.
  ASSERT_EQ(p80.size(), 80u);
  // The refusal must come from the port parser, which proves that the length check let the pattern
  // through. One more digit, as in the table, gives the length message instead.
  run({p80, 0, ALL, -1, nullptr, 0, 0, 0, "Malformed port"});
}

// Each of the two star-only flags picks a different family, so together they contradict each other
// and the process must die instead of choosing one.
TEST(AddressPattern, ConflictingStarFlagsAreFatal)
{
  zub_addr_t a;
  EXPECT_DEATH(zub_addr_parse_mask_ports("*", TAPMP_WIDE_STAR | TAPMP_STAR_IPV4_ONLY |
                                                  TAPMP_STAR_IPV6_ONLY,
                                         &a, nullptr, nullptr, nullptr),
               "TAPMP_STAR_IPV4_ONLY");
}

TEST(AddressPattern, PortRangeAndMaskBits)
{
  uint16_t lo = 0, hi = 0;
  // A null string stands for the full port range; a single number sets both ends.
  EXPECT_EQ(parse_port_range(nullptr, &lo, &hi), 0);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 65535);
  EXPECT_EQ(parse_port_range("22", &lo, &hi), 0);
  EXPECT_EQ(lo, 22);
  EXPECT_EQ(hi, 22);

  // A mask counts as a prefix when its ones run unbroken from the top bit: 0xffffff00 gives 24. A
  // zero above a one gives -1, be it in the middle, as in 0xff00ff00, or at the top, as in
  // 0x7fffffff.
  struct {
    uint32_t mask;
    int bits;
  } cases[] = {
      {0, 0},          {0xffffffff, 32}, {0xffffff00, 24}, {0x80000000, 1},
      {0xfffffffe, 31}, {0xff00ff00, -1}, {0x00ffffff, -1}, {0x7fffffff, -1},
      {1, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(addr_mask_get_bits(c.mask), c.bits) << std::hex << c.mask;
}
