#include "lib/net/address.h"

#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ext/csiphash/siphash.h"
#include "lib/ctime/siphash_global.h"
#include "lib/malloc/malloc.h"
#include "lib/net/inaddr.h"
#include "lib/net/net_test_util.h"

using net_test::addr;
using net_test::str;

namespace {

// Copies a heap string, frees the original and returns the copy, so the caller must not use s
// again. Null becomes <null>, which makes it fail as a plain text mismatch instead of crashing.
std::string take(char *s)
{
  std::string out = s ? s : "<null>";
  zub_free_(s);
  return out;
}

// Starts from zub_addr_make_unspec() and then overwrites the family, which gives values that
// address text can't express, including the unknown family 99.
zub_addr_t family_only(sa_family_t f)
{
  zub_addr_t a;
  zub_addr_make_unspec(&a);
  a.family = f;
  return a;
}

// Reduces a comparison result to -1, 0 or 1, because the tests rely on its sign and not its size:
// 5 gives 1 and -3 gives -1.
int sign(int v)
{
  return (v > 0) - (v < 0);
}

}  // namespace

TEST(Address, Classification)
{
  struct {
    const char *text;
    int v4, loopback, multicast, internal, internal_listening, null;
  } cases[] = {
      {"1.2.3.4", 1, 0, 0, 0, 0, 0},
      {"0.0.0.0", 1, 0, 0, 1, 0, 1},
      {"0.1.2.3", 1, 0, 0, 1, 1, 0},
      {"127.0.0.1", 1, 1, 0, 1, 1, 0},
      {"127.255.255.255", 1, 1, 0, 1, 1, 0},
      {"128.0.0.1", 1, 0, 0, 0, 0, 0},
      {"10.1.2.3", 1, 0, 0, 1, 1, 0},
      {"11.0.0.1", 1, 0, 0, 0, 0, 0},
      {"169.254.255.255", 1, 0, 0, 1, 1, 0},
      {"169.255.0.1", 1, 0, 0, 0, 0, 0},
      {"172.16.0.1", 1, 0, 0, 1, 1, 0},
      {"172.31.255.255", 1, 0, 0, 1, 1, 0},
      {"172.32.0.1", 1, 0, 0, 0, 0, 0},
      {"172.15.255.255", 1, 0, 0, 0, 0, 0},
      {"192.168.7.1", 1, 0, 0, 1, 1, 0},
      {"192.169.0.1", 1, 0, 0, 0, 0, 0},
      // Multicast is the whole of 224.0.0.0/4.
      {"224.0.0.1", 1, 0, 1, 0, 0, 0},
      {"225.1.2.3", 1, 0, 1, 0, 0, 0},
      {"239.255.255.255", 1, 0, 1, 0, 0, 0},
      {"223.255.255.255", 1, 0, 0, 0, 0, 0},
      {"240.0.0.1", 1, 0, 0, 0, 0, 0},
      // IPv4-mapped addresses are judged by their IPv4 part.
      {"::ffff:10.1.2.3", 1, 0, 0, 1, 1, 0},
      {"::ffff:1.2.3.4", 1, 0, 0, 0, 0, 0},
      {"::ffff:0.0.0.0", 1, 0, 0, 1, 0, 0},
      {"::ffff:127.0.0.1", 1, 0, 0, 1, 1, 0},
      {"::", 0, 0, 0, 1, 0, 1},
      {"::1", 0, 1, 0, 1, 1, 0},
      {"::2", 0, 0, 0, 0, 0, 0},
      {"::1.2.3.4", 0, 0, 0, 0, 0, 0},
      {"fe80::1", 0, 0, 0, 1, 1, 0},
      {"fec0::1", 0, 0, 0, 1, 1, 0},
      {"feff::1", 0, 0, 0, 1, 1, 0},
      {"fe7f::1", 0, 0, 0, 0, 0, 0},
      {"fc00::1", 0, 0, 0, 1, 1, 0},
      {"fdff::1", 0, 0, 0, 1, 1, 0},
      {"fb00::1", 0, 0, 0, 0, 0, 0},
      {"ff02::1", 0, 0, 1, 0, 0, 0},
      {"2001:db8::1", 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    const zub_addr_t a = addr(c.text);
    EXPECT_EQ(zub_addr_is_v4(&a), c.v4) << c.text;
    EXPECT_EQ(zub_addr_is_loopback(&a), c.loopback) << c.text;
    EXPECT_EQ(zub_addr_is_multicast(&a), c.multicast) << c.text;
    EXPECT_EQ(zub_addr_is_internal(&a, 0), c.internal) << c.text;
    EXPECT_EQ(zub_addr_is_internal(&a, 1), c.internal_listening) << c.text;
    EXPECT_EQ(zub_addr_is_null(&a), c.null) << c.text;
  }
}

// A non-IP address has to count as internal, so that a caller who treats anything not internal as
// public won't take it for a public one.
TEST(Address, NonIpFamiliesAreNeverPublic)
{
  const zub_addr_t unspec = family_only(AF_UNSPEC);
  const zub_addr_t unix_addr = family_only(AF_UNIX);
  const zub_addr_t odd = family_only(99);
  {
    // This capture ends with its block, so the search in the later block can't match a message
    // logged here.
    LogCapture log;
    EXPECT_EQ(zub_addr_is_internal(&unspec, 0), 1);
    EXPECT_EQ(zub_addr_is_internal(&unix_addr, 1), 1);
    EXPECT_NE(net_test::text(log).find("zub_addr_is_internal() called from"), std::string::npos);
    EXPECT_NE(net_test::text(log).find("with a non-IP address of type 0"), std::string::npos);
    EXPECT_NE(net_test::text(log).find("with a non-IP address of type 1"), std::string::npos);
  }
  EXPECT_EQ(zub_addr_is_null(&unspec), 1);
  EXPECT_EQ(zub_addr_is_null(&unix_addr), 1);
  EXPECT_EQ(zub_addr_is_loopback(&unspec), 0);
  EXPECT_EQ(zub_addr_is_multicast(&unspec), 0);
  {
    LogCapture log;
    EXPECT_EQ(zub_addr_is_loopback(&unix_addr), 0);
    // An unknown family is reported as not null, unlike AF_UNSPEC and AF_UNIX.
    EXPECT_EQ(zub_addr_is_null(&odd), 0);
    EXPECT_NE(net_test::text(log).find("Called with unknown address family 99"), std::string::npos);
  }
  EXPECT_EQ(zub_addr_is_valid(nullptr, 0), 0);
  EXPECT_EQ(zub_addr_is_valid(&unspec, 1), 0);
  const zub_addr_t any4 = addr("0.0.0.0"), any6 = addr("::"), one = addr("1.2.3.4");
  EXPECT_EQ(zub_addr_is_valid(&any4, 0), 0);
  EXPECT_EQ(zub_addr_is_valid(&any4, 1), 1);
  EXPECT_EQ(zub_addr_is_valid(&any6, 1), 0);
  EXPECT_EQ(zub_addr_is_valid(&one, 0), 1);
  EXPECT_EQ(zub_addr_is_valid_ipv4n(0, 0), 0);
  EXPECT_EQ(zub_addr_is_valid_ipv4n(0, 1), 1);
  EXPECT_EQ(zub_port_is_valid(0, 0), 0);
  EXPECT_EQ(zub_port_is_valid(0, 1), 1);
  EXPECT_EQ(zub_port_is_valid(80, 0), 1);
}

TEST(Address, CompareMasked)
{
  struct {
    const char *a, *b;
    int mbits;
    zub_addr_comparison_t how;
    int want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.2", 24, CMP_EXACT, 0},
      {"10.0.0.1", "10.0.0.2", 32, CMP_EXACT, -1},
      {"10.0.0.1", "10.0.0.2", 0, CMP_EXACT, 0},
      {"10.0.0.1", "10.0.0.2", 128, CMP_EXACT, -1},
      {"10.0.0.2", "10.0.0.1", 31, CMP_EXACT, 1},
      {"10.0.0.2", "10.0.0.3", 31, CMP_EXACT, 0},
      {"128.0.0.0", "1.0.0.0", 1, CMP_EXACT, 1},  // unsigned, not signed
      {"1.2.3.4", "::ffff:1.2.3.4", 128, CMP_SEMANTIC, 0},
      {"1.2.3.4", "::ffff:1.2.3.4", 128, CMP_EXACT, -1},
      {"::ffff:1.2.3.4", "1.2.3.4", 128, CMP_EXACT, 1},
      {"::ffff:10.0.0.1", "10.0.0.2", 96, CMP_SEMANTIC, 0},
      {"::ffff:10.0.0.1", "10.0.0.2", 120, CMP_SEMANTIC, 0},
      {"::ffff:10.0.0.1", "10.0.0.2", 128, CMP_SEMANTIC, -1},
      {"10.0.0.2", "::ffff:10.0.0.1", 24, CMP_SEMANTIC, 0},
      {"10.0.0.2", "::ffff:10.0.0.1", 32, CMP_SEMANTIC, 1},
      {"10.0.0.2", "::ffff:10.0.0.1", 0, CMP_SEMANTIC, 0},
      {"1.2.3.4", "2001:db8::1", 128, CMP_SEMANTIC, -1},  // not mapped: by family
      {"2001:db8::1", "1.2.3.4", 128, CMP_SEMANTIC, 1},
      {"2001:db8::1", "2001:db8::2", 64, CMP_EXACT, 0},
      {"2001:db8::1", "2001:db8::2", 126, CMP_EXACT, 0},
      {"2001:db8::1", "2001:db8::2", 127, CMP_EXACT, -1},
      {"2001:db8::1", "2001:db8::2", 128, CMP_EXACT, -1},
      {"2001:db8::2", "2001:db8::1", 200, CMP_EXACT, 1},
      {"2001:db8::", "2001:db9::", 31, CMP_EXACT, 0},
      {"2001:db8::", "2001:db9::", 32, CMP_EXACT, -1},
      {"8000::", "7fff::", 1, CMP_EXACT, 1},
      {"::", "::", 128, CMP_EXACT, 0},
  };
  for (const auto &c : cases) {
    const zub_addr_t a = addr(c.a), b = addr(c.b);
    EXPECT_EQ(sign(zub_addr_compare_masked(&a, &b, maskbits_t(c.mbits), c.how)), c.want)
        << c.a << " " << c.b << " /" << c.mbits;
  }
  const zub_addr_t u1 = family_only(AF_UNSPEC), u2 = family_only(AF_UNSPEC), v4 = addr("1.2.3.4");
  EXPECT_EQ(zub_addr_compare(&u1, &u2, CMP_EXACT), 0);
  EXPECT_LT(zub_addr_compare(&u1, &v4, CMP_SEMANTIC), 0);
  // Unix endpoints carry no bytes: only the same value equals itself.
  const zub_addr_t x1 = family_only(AF_UNIX), x2 = family_only(AF_UNIX);
  EXPECT_EQ(zub_addr_compare(&x1, &x1, CMP_EXACT), 0);
  EXPECT_NE(zub_addr_compare(&x1, &x2, CMP_EXACT), 0);
  // Which of two distinct Unix values comes first is left open, but swapping the arguments must
  // flip the sign, or sorting would be inconsistent.
  EXPECT_EQ(sign(zub_addr_compare(&x1, &x2, CMP_EXACT)), -sign(zub_addr_compare(&x2, &x1, CMP_EXACT)));
}

TEST(Address, ToStr)
{
  struct {
    const char *text;
    size_t len;
    int decorate;
    const char *want;  // null: refused
  } cases[] = {
      {"1.2.3.4", 7, 0, nullptr},
      {"1.2.3.4", 8, 0, "1.2.3.4"},
      {"1.2.3.4", 8, 1, "1.2.3.4"},
      {"::1", 3, 0, nullptr},
      {"::1", 4, 0, "::1"},
      {"::1", 4, 1, nullptr},
      {"::1", 5, 1, nullptr},  // "[::1]" and its NUL need 6
      {"::1", 6, 1, "[::1]"},
      {"2001:db8::8:800:200c:417a", 48, 1, "[2001:db8::8:800:200c:417a]"},
      {"::ffff:1.2.3.4", 48, 1, "[::ffff:1.2.3.4]"},
  };
  for (const auto &c : cases) {
    const zub_addr_t a = addr(c.text);
    char buf[64];
    const char *r = zub_addr_to_str(buf, &a, c.len, c.decorate);
    if (c.want) {
      ASSERT_EQ(r, buf) << c.text << " len " << c.len;
      EXPECT_STREQ(buf, c.want);
    } else {
      EXPECT_EQ(r, nullptr) << c.text << " len " << c.len;
    }
  }
  char buf[16];
  const zub_addr_t unix_addr = family_only(AF_UNIX), unspec = family_only(AF_UNSPEC);
  EXPECT_STREQ(zub_addr_to_str(buf, &unix_addr, sizeof(buf), 0), "AF_UNIX");
  // AF_UNIX is cut to fit, 3 characters and a NUL in 4 bytes, whereas an IP address that doesn't
  // fit is refused.
  EXPECT_STREQ(zub_addr_to_str(buf, &unix_addr, 4, 0), "AF_");
  EXPECT_EQ(zub_addr_to_str(buf, &unspec, sizeof(buf), 0), nullptr);

  const zub_addr_t v6 = addr("::1"), v4 = addr("1.2.3.4");
  // The formatting helpers give printable text even for null or an unspecified address, where
  // zub_addr_to_str() returns null for the latter.
  EXPECT_STREQ(fmt_addr_impl(nullptr, 0), "<null>");
  EXPECT_STREQ(fmt_addr_impl(&unspec, 0), "???");
  EXPECT_STREQ(fmt_addr_impl(&v6, 1), "[::1]");
  EXPECT_STREQ(fmt_addrport(&v6, 9050), "[::1]:9050");
  EXPECT_STREQ(fmt_addrport(&v4, 80), "1.2.3.4:80");
  EXPECT_STREQ(fmt_addrport(nullptr, 1), "<null>:1");
  EXPECT_STREQ(fmt_addr32(0x01020304), "1.2.3.4");
  EXPECT_STREQ(fmt_addr32(0xffffffff), "255.255.255.255");
  EXPECT_EQ(take(zub_dup_ip(0x7f000001)), "127.0.0.1");
  EXPECT_EQ(take(zub_addr_to_str_dup(&v6)), "::1");
  EXPECT_EQ(take(zub_addr_to_str_dup(&unspec)), "<unknown address type>");
}

TEST(Address, Parse)
{
  // want is the family found, or -1. Brackets may surround either family, but they must come as a
  // pair and just once.
  struct {
    const char *text;
    int want;
    const char *value;
  } cases[] = {
      {"1.2.3.4", AF_INET, "1.2.3.4"},
      {"[1.2.3.4]", AF_INET, "1.2.3.4"},
      {"::1", AF_INET6, "::1"},
      {"[::1]", AF_INET6, "::1"},
      {"[::ffff:1.2.3.4]", AF_INET6, "::ffff:1.2.3.4"},
      {"[::1", -1, nullptr},
      {"[::12", -1, nullptr},  // not "::1" with its last character dropped
      {"::1]", -1, nullptr},
      {"[]", -1, nullptr},
      {"[", -1, nullptr},
      {"", -1, nullptr},
      {"example.com", -1, nullptr},
      {"1.2.3", -1, nullptr},
      {"[[::1]]", -1, nullptr},
  };
  for (const auto &c : cases) {
    // The marker must survive a failed parse: the output is written on success alone.
    zub_addr_t a = addr("9.9.9.9");
    EXPECT_EQ(zub_addr_parse(&a, c.text), c.want) << c.text;
    EXPECT_EQ(str(a), c.value ? c.value : "9.9.9.9") << c.text;
  }
  EXPECT_TRUE(string_is_valid_ipv4_address("1.2.3.4"));
  EXPECT_FALSE(string_is_valid_ipv4_address("::1"));
  EXPECT_TRUE(string_is_valid_ipv6_address("::1"));
  EXPECT_FALSE(string_is_valid_ipv6_address("[::1]"));
}

TEST(Address, PortSplitAndParse)
{
  // The split doesn't check the host, so example.com and an empty host pass, and brackets stay in
  // the result. Text with several colons and no brackets, such as ::1, is taken as an address
  // without a port. Port 0 in the result means that none was given; an explicit :0 is refused, so
  // the two can't be confused.
  struct {
    const char *text;
    int want;
    const char *address;
    uint16_t port;
  } splits[] = {
      {"[::1]:80", 0, "[::1]", 80},
      {"::1", 0, "::1", 0},
      {"[::1]", 0, "[::1]", 0},
      {"1.2.3.4:80", 0, "1.2.3.4", 80},
      {"1.2.3.4:65535", 0, "1.2.3.4", 65535},
      {"1.2.3.4", 0, "1.2.3.4", 0},
      {"example.com", 0, "example.com", 0},
      {"example.com:443", 0, "example.com", 443},
      {":80", 0, "", 80},
      {"1.2.3.4:0", -1, nullptr, 0},
      {"1.2.3.4:70000", -1, nullptr, 0},
      {"1.2.3.4:80x", -1, nullptr, 0},
      {"1.2.3.4:", -1, nullptr, 0},
      {"host:\n", -1, nullptr, 0},
  };
  for (const auto &c : splits) {
    // address starts as a non-null pointer, so a failed split must overwrite it with null to pass.
    static char junk[] = "junk";
    char *address = junk;
    uint16_t port = 7;
    LogCapture log;
    EXPECT_EQ(zub_addr_port_split(LOG_WARN, c.text, &address, &port), c.want) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    if (c.address) {
      EXPECT_EQ(take(address), c.address);
      EXPECT_EQ(net_test::text(log), "");
    } else {
      EXPECT_EQ(address, nullptr);
      EXPECT_NE(net_test::text(log).find("Port \""), std::string::npos) << net_test::text(log);
      EXPECT_NE(net_test::text(log).find("out of range"), std::string::npos) << net_test::text(log);
      for (const auto &m : log.messages()) {
        // Newlines that end the log line are stripped first. One left inside the body would be the
        // port text of the last row, copied without escaping.
        const std::string body = m.msg.substr(0, m.msg.find_last_not_of('\n') + 1);
        EXPECT_EQ(body.find('\n'), std::string::npos) << "raw port text logged";
        EXPECT_EQ(m.severity, LOG_WARN);
        EXPECT_TRUE(m.domain & LD_GENERAL);
      }
    }
  }

  struct {
    const char *text;
    int default_port;
    int want;
    const char *address;
    uint16_t port;
  } parses[] = {
      {"1.2.3.4", -1, -1, nullptr, 0},
      {"1.2.3.4", 9050, 0, "1.2.3.4", 9050},
      {"1.2.3.4:80", 9050, 0, "1.2.3.4", 80},
      {"[::1]:80", -1, 0, "::1", 80},
      {"::1", 443, 0, "::1", 443},
      {"example.com:80", -1, -1, nullptr, 0},
      {"1.2.3.4:99999", 9050, -1, nullptr, 0},
  };
  for (const auto &c : parses) {
    zub_addr_t a = addr("9.9.9.9");
    uint16_t port = 7;
    LogCapture log;
    EXPECT_EQ(zub_addr_port_parse(LOG_WARN, c.text, &a, &port, c.default_port), c.want) << c.text;
    if (c.address) {
      EXPECT_EQ(str(a), c.address);
      EXPECT_EQ(port, c.port);
    } else {
      // A failed parse leaves the port alone, whereas a failed split sets it to 0.
      EXPECT_EQ(port, 7);
    }
  }
}

TEST(Address, ReverseLookupNames)
{
  char buf[128];
  const zub_addr_t v4 = addr("1.2.3.4"), v6 = addr("::1");
  EXPECT_EQ(zub_addr_to_PTR_name(buf, sizeof(buf), &v4), 20);
  EXPECT_STREQ(buf, "4.3.2.1.in-addr.arpa");
  EXPECT_EQ(zub_addr_to_PTR_name(buf, 20, &v4), -1);
  // 32 hex digits, each followed by a dot, make 64 characters, and ip6.arpa adds 8. The lowest
  // digit comes first, so the name for ::1 starts with 1.
  EXPECT_EQ(zub_addr_to_PTR_name(buf, sizeof(buf), &v6), 72);
  EXPECT_EQ(strlen(buf), 72u);
  EXPECT_EQ(std::string(buf, 8), "1.0.0.0.");
  EXPECT_EQ(std::string(buf + 61), ".0.ip6.arpa");
  EXPECT_EQ(zub_addr_to_PTR_name(buf, 72, &v6), -1);
  const zub_addr_t unspec = family_only(AF_UNSPEC);
  EXPECT_EQ(zub_addr_to_PTR_name(buf, sizeof(buf), &unspec), -1);

  const std::string v6name = "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.IP6.ARPA";
  struct {
    std::string name;
    int family, accept_regular;
    int want;
    const char *value;
  } cases[] = {
      {"4.3.2.1.in-addr.arpa", AF_INET, 0, 1, "1.2.3.4"},
      {"4.3.2.1.IN-ADDR.ARPA", AF_UNSPEC, 0, 1, "1.2.3.4"},
      {"4.3.2.1.in-addr.arpa", AF_INET6, 0, -1, nullptr},
      {"3.2.1.in-addr.arpa", AF_INET, 0, -1, nullptr},
      {"255.255.255.255.9.in-addr.arpa", AF_INET, 0, -1, nullptr},
      {"256.3.2.1.in-addr.arpa", AF_INET, 0, -1, nullptr},
      {v6name, AF_INET6, 0, 1, "4321:0:1:2:3:4:567:89ab"},
      {v6name, AF_UNSPEC, 0, 1, "4321:0:1:2:3:4:567:89ab"},
      {v6name, AF_INET, 0, -1, nullptr},
      {v6name.substr(4), AF_INET6, 0, -1, nullptr},  // 15 groups
      {"0." + v6name, AF_INET6, 0, -1, nullptr},    // 17 groups
      {"g" + v6name.substr(1), AF_INET6, 0, -1, nullptr},
      {"ba.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa", AF_INET6, 0, -1,
       nullptr},
      {".ip6.arpa", AF_INET6, 0, -1, nullptr},
      {"www.example.com", AF_INET, 0, 0, nullptr},
      {"www.example.com", AF_INET, 1, 0, nullptr},
      {"1.2.3.4", AF_INET, 0, 0, nullptr},
      {"1.2.3.4", AF_INET, 1, 1, "1.2.3.4"},
      {"1.2.3.4", AF_UNSPEC, 1, 1, "1.2.3.4"},
      {"[::1]", AF_INET6, 1, 1, "::1"},
      {"::1", AF_INET, 1, -1, nullptr},
  };
  for (const auto &c : cases) {
    zub_addr_t r = addr("9.9.9.9");
    EXPECT_EQ(zub_addr_parse_PTR_name(&r, c.name.c_str(), c.family, c.accept_regular), c.want)
        << c.name;
    if (c.value) {
      EXPECT_EQ(str(r), c.value) << c.name;
    }
    // A null output is allowed and must give the same result, so the call can serve as a mere
    // check.
    EXPECT_EQ(zub_addr_parse_PTR_name(nullptr, c.name.c_str(), c.family, c.accept_regular), c.want);
  }

  // The fixed seed makes the inputs the same on each run, so a failure can be repeated. Each
  // address must come back unchanged from its own name.
  std::mt19937 rng(99);
  for (int i = 0; i < 200; ++i) {
    uint8_t b[16];
    for (auto &x : b)
      x = uint8_t(rng());
    zub_addr_t a, back;
    zub_addr_from_ipv6_bytes(&a, b);
    ASSERT_EQ(zub_addr_to_PTR_name(buf, sizeof(buf), &a), 72);
    ASSERT_EQ(zub_addr_parse_PTR_name(&back, buf, AF_INET6, 0), 1) << buf;
    ASSERT_EQ(zub_addr_compare(&a, &back, CMP_EXACT), 0) << buf;
    zub_addr_from_ipv4n(&a, uint32_t(rng()));
    ASSERT_GT(zub_addr_to_PTR_name(buf, sizeof(buf), &a), 0);
    ASSERT_EQ(zub_addr_parse_PTR_name(&back, buf, AF_INET, 0), 1) << buf;
    ASSERT_EQ(zub_addr_compare(&a, &back, CMP_EXACT), 0) << buf;
  }
}

TEST(Address, HostNamesAndDestinations)
{
  // dest accepts what hostname accepts, plus addresses, and either of them in brackets. 1.2.3 is a
  // host name because it isn't a complete IPv4 address. One trailing dot is fine; an empty label,
  // a leading hyphen or underscore, a space and non-ASCII bytes are refused.
  struct {
    const char *text;
    int hostname, dest;
  } cases[] = {
      {"example.com", 1, 1},
      {"a_b.example.", 1, 1},
      {"1.2.3", 1, 1},
      {"x", 1, 1},
      {"A-1.b", 1, 1},
      {"1.2.3.4", 0, 1},
      {"::1", 0, 1},
      {"[::1]", 0, 1},
      {"[example.com]", 0, 1},
      {"[1.2.3.4]", 0, 1},
      {"-a.example", 0, 0},
      {"_a.example", 0, 0},
      {"a..b", 0, 0},
      {"a.example..", 0, 0},
      {".", 0, 0},
      {".a", 0, 0},
      {"a b", 0, 0},
      {"a.\xc3\xa9", 0, 0},
      {"[example.com", 0, 0},
      {"[]", 0, 0},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(string_is_valid_nonrfc_hostname(c.text), c.hostname) << c.text;
    EXPECT_EQ(string_is_valid_dest(c.text), c.dest) << c.text;
  }
  EXPECT_EQ(string_is_valid_nonrfc_hostname(nullptr), 0);
  EXPECT_EQ(string_is_valid_dest(nullptr), 0);
  // The first label alone has 300 characters, so a name well beyond the DNS limits of 63 per label
  // and 255 in total still passes.
  const std::string longname = std::string(300, 'a') + ".example";
  EXPECT_EQ(string_is_valid_dest(longname.c_str()), 1);

  // A name is local when it is localhost or local, or ends in .local, in any letter case. The dot
  // matters, so xlocal is not local, and a trailing dot, as in localhost., also stops the match.
  struct {
    const char *name;
    int local;
  } local_cases[] = {
      {"localhost", 1}, {"LocalHost", 1}, {"local", 1},   {"printer.local", 1},
      {"x.LOCAL", 1},   {".local", 1},    {"local.x", 0}, {"xlocal", 0},
      {"localhost.", 0}, {"", 0},
  };
  for (const auto &c : local_cases)
    EXPECT_EQ(zub_addr_hostname_is_local(c.name), c.local) << c.name;
}

TEST(Address, SocketAddresses)
{
  struct sockaddr_storage ss;
  const zub_addr_t v4 = addr("1.2.3.4"), v6 = addr("2001:db8::1");
  zub_addr_t back;
  uint16_t port = 0;

  // The return value is the size of the structure for that family, which is what a socket call
  // expects as the address length.
  ASSERT_EQ(zub_addr_to_sockaddr(&v4, 443, reinterpret_cast<sockaddr *>(&ss), sizeof(ss)),
            socklen_t(sizeof(sockaddr_in)));
  const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), 443);
  ASSERT_EQ(zub_addr_from_sockaddr(&back, reinterpret_cast<sockaddr *>(&ss), &port), 0);
  EXPECT_EQ(str(back), "1.2.3.4");
  EXPECT_EQ(port, 443);
  EXPECT_EQ(take(zub_sockaddr_to_str(reinterpret_cast<sockaddr *>(&ss))), "1.2.3.4:443");

  ASSERT_EQ(zub_addr_to_sockaddr(&v6, 9050, reinterpret_cast<sockaddr *>(&ss), sizeof(ss)),
            socklen_t(sizeof(sockaddr_in6)));
  const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
  EXPECT_EQ(sin6->sin6_flowinfo, 0u);
  EXPECT_EQ(sin6->sin6_scope_id, 0u);
  ASSERT_EQ(zub_addr_from_sockaddr(&back, reinterpret_cast<sockaddr *>(&ss), nullptr), 0);
  EXPECT_EQ(str(back), "2001:db8::1");
  EXPECT_EQ(take(zub_sockaddr_to_str(reinterpret_cast<sockaddr *>(&ss))), "[2001:db8::1]:9050");

  // A buffer too short for the family is left all zero.
  memset(&ss, 0xab, sizeof(ss));
  // sockaddr_in6 takes 28 bytes, so 27 is one short and the call returns 0. The 0xab fill makes
  // the clearing visible.
  EXPECT_EQ(zub_addr_to_sockaddr(&v6, 1, reinterpret_cast<sockaddr *>(&ss), 27), 0u);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&ss);
  for (int i = 0; i < 27; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  const zub_addr_t unspec = family_only(AF_UNSPEC);
  EXPECT_EQ(zub_addr_to_sockaddr(&unspec, 1, reinterpret_cast<sockaddr *>(&ss), sizeof(ss)), 0u);

  // Unix sockets: the family only, and a path that fills the whole field.
  struct sockaddr_un sun;
  // Filling the structure with p leaves sun_path without a NUL, so the conversion has to stop at
  // the end of the field instead of searching for a terminator.
  memset(&sun, 'p', sizeof(sun));
  sun.sun_family = AF_UNIX;
  port = 77;
  ASSERT_EQ(zub_addr_from_sockaddr(&back, reinterpret_cast<sockaddr *>(&sun), &port), 0);
  EXPECT_EQ(back.family, AF_UNIX);
  // A Unix socket has no port, so the output keeps the 77 set before the call.
  EXPECT_EQ(port, 77);
  EXPECT_EQ(take(zub_sockaddr_to_str(reinterpret_cast<sockaddr *>(&sun))),
            "unix:" + std::string(sizeof(sun.sun_path), 'p'));
  strcpy(sun.sun_path, "/tmp/x.sock");
  EXPECT_EQ(take(zub_sockaddr_to_str(reinterpret_cast<sockaddr *>(&sun))), "unix:/tmp/x.sock");

  memset(&ss, 0, sizeof(ss));
  EXPECT_EQ(take(zub_sockaddr_to_str(reinterpret_cast<sockaddr *>(&ss))), "unspec");
  ss.ss_family = AF_PACKET;
  EXPECT_EQ(zub_sockaddr_to_str(reinterpret_cast<sockaddr *>(&ss)), nullptr);
  // back holds a real address first, to show that a failed conversion resets the family to
  // AF_UNSPEC instead of keeping the old value.
  back = v4;
  EXPECT_EQ(zub_addr_from_sockaddr(&back, reinterpret_cast<sockaddr *>(&ss), nullptr), -1);
  EXPECT_EQ(back.family, AF_UNSPEC);
}

TEST(Address, CopiesAndPorts)
{
  zub_addr_t src = addr("1.2.3.4");
  // IPv4 uses the first 4 of the 16 address bytes. Filling the other 12 shows that the tight copy
  // writes zeros there instead of carrying them over.
  memset(reinterpret_cast<uint8_t *>(&src.addr) + 4, 0xee, 12);  // unused bytes
  zub_addr_t dst;
  memset(&dst, 0x77, sizeof(dst));
  zub_addr_copy_tight(&dst, &src);
  EXPECT_EQ(str(dst), "1.2.3.4");
  for (int i = 4; i < 16; ++i)
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&dst.addr)[i], 0);
  zub_addr_copy(&dst, &dst);
  EXPECT_EQ(str(dst), "1.2.3.4");

  const zub_addr_t v6 = addr("::1");
  // Both objects are on the heap and are freed at the end of the test. The null address gives
  // AF_UNSPEC, so a and b differ in address at first, and later just in port.
  zub_addr_port_t *a = zub_addr_port_new(&v6, 80);
  zub_addr_port_t *b = zub_addr_port_new(nullptr, 80);
  EXPECT_EQ(b->addr.family, AF_UNSPEC);
  EXPECT_FALSE(zub_addr_port_eq(a, b));
  zub_addr_copy(&b->addr, &v6);
  EXPECT_TRUE(zub_addr_port_eq(a, b));
  b->port = 81;
  EXPECT_FALSE(zub_addr_port_eq(a, b));
  zub_free(a);
  zub_free(b);
}

TEST(Address, Hashing)
{
  // The static flag keeps the global key from being set again when the test is repeated in one
  // process, as with --gtest_repeat. The key must be in place before zub_addr_hash() is called,
  // while zub_addr_keyed_hash() takes its key as an argument.
  static bool key_set = false;
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  if (!key_set) {
    siphash_set_global_key(&key);
    key_set = true;
  }
  // Only the bytes the family uses are hashed.
  zub_addr_t a = addr("1.2.3.4"), b = addr("1.2.3.4");
  memset(reinterpret_cast<uint8_t *>(&b.addr) + 4, 0xee, 12);
  EXPECT_EQ(zub_addr_hash(&a), zub_addr_hash(&b));
  const uint8_t v4bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(zub_addr_hash(&a), siphash24(v4bytes, 4, &key));
  EXPECT_EQ(zub_addr_keyed_hash(&key, &b), siphash24(v4bytes, 4, &key));

  const zub_addr_t v6 = addr("2001:db8::1");
  EXPECT_EQ(zub_addr_hash(&v6), siphash24(zub_addr_to_in6_addr8(&v6), 16, &key));
  const sipkey other = {1, 2};
  EXPECT_EQ(zub_addr_keyed_hash(&other, &v6), siphash24(zub_addr_to_in6_addr8(&v6), 16, &other));
  EXPECT_NE(zub_addr_keyed_hash(&other, &v6), zub_addr_hash(&v6));

  zub_addr_t u1 = family_only(AF_UNSPEC), u2 = family_only(AF_UNSPEC);
  // The address bytes have no meaning for AF_UNSPEC, so different contents must give the same
  // hash. A fixed 8-byte input is hashed for this family instead.
  memset(&u2.addr, 0x55, sizeof(u2.addr));
  EXPECT_EQ(zub_addr_hash(&u1), zub_addr_hash(&u2));
  const uint8_t unspec_input[8] = {0x9f, 0xf0, 0x4d, 0x4e, 0x42, 0x53, 0x98, 0x92};
  EXPECT_EQ(zub_addr_hash(&u1), siphash24(unspec_input, 8, &key));

  const zub_addr_t x = family_only(AF_UNIX);
  // Unix addresses hash to 0 with either function, so two of them collide in a hash table even
  // though they compare as different.
  EXPECT_EQ(zub_addr_hash(&x), 0u);
  EXPECT_EQ(zub_addr_keyed_hash(&key, &x), 0u);
}
