// DirAuthority and FallbackDir lines, the built-in tables, and rebuilding the
// directory-server lists from the options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/dirserv_config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/dirlist.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Forty hex digits, which decode to the 20 bytes of DIGEST_LEN. Tests that need another identity
// take the first 39 digits and add a different last one.
const char kFp[] = "0123456789ABCDEF0123456789ABCDEF01234567";
// The same digest as kFp in ten groups of four. The authority parser joins the words after the
// address, so both spellings must give equal bytes.
const char kFpGroups[] = "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567";
// Differs from kFp, so a parser that mixed up the two digests of an authority would be caught.
const char kV3[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// Turns the raw bytes into a std::string, so that EXPECT_EQ compares text and not pointers. The
// constants are in upper case to match the output of hex_str.
std::string digest_hex(const char *d)
{
  return hex_str(d, DIGEST_LEN);
}

// Addresses reserved for documentation; the built-in tables use nothing else.
bool is_documentation_v4(uint32_t a)
{
  // The address is in host byte order, so the shift drops the last octet and leaves the 24-bit
  // network: 0xC0000201 becomes 0xC00002.
  return (a >> 8) == 0xC00002 || (a >> 8) == 0xC63364 || (a >> 8) == 0xCB0071;
}
// Compares the first 32 bits. The address must already be known to be IPv6; both callers test the
// family first.
bool is_documentation_v6(const zub_addr_t *a)
{
  const uint8_t *b = zub_addr_to_in6_addr8(a);
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
}

// The directory-server lists are global, so tests that count entries need a known start.
class DirServerLines : public ::testing::Test {
 protected:
  // Clearing before the test as well as after it means that entries left by earlier code in the
  // same process do not change the counts.
  void SetUp() override { clear_dir_servers(); }
  void TearDown() override { clear_dir_servers(); }
};

TEST_F(DirServerLines, AuthorityLineChecks)
{
  const std::string fp = kFpGroups;
  // A result of 0 can come with a warning: a bad orport or weight, an unknown flag or a second
  // ipv6 is reported and skipped, and the line still counts. A bad digest, address or first ipv6
  // rejects the line. Keyword case matters for some words and not others: "ORPORT=" is recognised,
  // "WEIGHT=" is not. The 39-character v3ident is one digit short, while the one with "G" has the
  // right length but is not hex. "0123 4567" is joined before its length is checked, hence 8.
  struct {
    std::string line;
    int result;
    const char *warning;  // null: no warning at all
  } cases[] = {
      {"", -1, "No arguments on DirAuthority line."},
      {"   ", -1, "No arguments on DirAuthority line."},
      {"192.0.2.1:80 " + fp, 0, nullptr},
      {"auth1 orport=9001 v3ident=" + std::string(kV3) + " 192.0.2.1:80 " + fp, 0, nullptr},
      {"auth1 orport=0 192.0.2.1:80 " + fp, 0, "Invalid orport '0' on DirAuthority line."},
      {"auth1 ORPORT=70000 192.0.2.1:80 " + fp, 0,
       "Invalid orport '70000' on DirAuthority line."},
      {"auth1 weight=abc 192.0.2.1:80 " + fp, 0, "Invalid weight 'abc' on DirAuthority line."},
      {"auth1 weight=nan 192.0.2.1:80 " + fp, 0, "Invalid weight 'nan' on DirAuthority line."},
      {"auth1 weight=inf 192.0.2.1:80 " + fp, 0, "Invalid weight 'inf' on DirAuthority line."},
      {"auth1 weight=-1 192.0.2.1:80 " + fp, 0, "Invalid weight '-1' on DirAuthority line."},
      {"auth1 WEIGHT=2 192.0.2.1:80 " + fp, 0, "Unrecognized flag 'WEIGHT=2' on DirAuthority line"},
      {"auth1 frob 192.0.2.1:80 " + fp, 0, "Unrecognized flag 'frob' on DirAuthority line"},
      {"auth1 HS no-hs 192.0.2.1:80 " + fp, 0,
       "The DirAuthority options 'hs' and 'no-hs' are obsolete; you don't need them any more."},
      {"auth1 No-V2 Bridge 192.0.2.1:80 " + fp, 0, nullptr},
      {"auth1 v3ident=" + std::string(kV3, 39) + " 192.0.2.1:80 " + fp, -1,
       "Bad v3 identity digest"},
      {"auth1 v3ident=" + std::string(kV3, 39) + "G 192.0.2.1:80 " + fp, -1,
       "Bad v3 identity digest"},
      {"auth1 ipv6=[2001:db8::1]:443 ipv6=[2001:db8::2]:443 192.0.2.1:80 " + fp, 0,
       "Redundant ipv6 addr/port on DirAuthority line"},
      {"auth1 ipv6=[2001:db8::1] 192.0.2.1:80 " + fp, -1,
       "Bad ipv6 addr/port \"ipv6=[2001:db8::1]\" on DirAuthority line"},
      {"auth1 ipv6=192.0.2.9:443 192.0.2.1:80 " + fp, -1, "Bad ipv6 addr/port"},
      {"auth1 orport=9001", -1, "Too few arguments to DirAuthority line."},
      {"auth1 192.0.2.1:80", -1, "Too few arguments to DirAuthority line."},
      {"auth1 192.0.2.1:99999 " + fp, -1, "Error parsing DirAuthority address '192.0.2.1:99999'."},
      {"auth1 9dir.example:80 " + fp, -1,
       "Error parsing DirAuthority address '9dir.example' (invalid IPv4 address)"},
      // A word that does not start with a digit is a flag, so the address
      // slot then falls to the first fingerprint group.
      {"auth1 dir.example:80 " + fp, -1, "(invalid IPv4 address)"},
      {"auth1 [2001:db8::1]:80 " + fp, -1, "(invalid IPv4 address)"},
      {"auth1 2001:db8::1 " + fp, -1, "(invalid IPv4 address)"},
      {"auth1 192.0.2.1 " + fp, -1, "Missing port in DirAuthority address '192.0.2.1'"},
      {"auth1 192.0.2.1:80 0123 4567", -1,
       "Key digest '01234567' for DirAuthority is wrong length 8."},
      {"auth1 192.0.2.1:80 " + std::string(kFp, 39) + "X", -1,
       "Unable to decode DirAuthority key digest."},
  };
  for (const auto &c : cases) {
    // A new capture for each line, so a warning from one case cannot satisfy the next.
    LogCapture log;
    // NO_DIRINFO puts no demand on the kinds of authority, and the final 1 asks for a check
    // without storing.
    EXPECT_EQ(parse_dir_authority_line(c.line.c_str(), NO_DIRINFO, 1), c.result) << c.line;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.line;
    } else {
      // Severities follow the syslog order, where a larger number is less serious, so this accepts
      // notices and below but no warnings or errors.
      for (const auto &m : log.messages())
        EXPECT_GT(m.severity, LOG_WARN) << c.line << ": " << m.msg;
    }
    // Check-only mode never stores.
    EXPECT_EQ(smartlist_len(router_get_fallback_dir_servers()), 0) << c.line;
  }
}

TEST_F(DirServerLines, AuthorityLineStored)
{
  const std::string line = "auth1 orport=9001 weight=2.5 v3ident=" + std::string(kV3) +
                           " ipv6=[2001:db8::7]:9002 192.0.2.1:80 " + kFpGroups;
  // The final 0 stores the server, so the fields below are read from the global list and not from
  // the line.
  ASSERT_EQ(parse_dir_authority_line(line.c_str(), NO_DIRINFO, 0), 0);
  // This pointer is used again after the second line is added: the list grows in place and is not
  // replaced.
  const smartlist_t *trusted = router_get_trusted_dir_servers();
  ASSERT_EQ(smartlist_len(trusted), 1);
  auto *ds = static_cast<dir_server_t *>(smartlist_get(trusted, 0));
  EXPECT_STREQ(ds->nickname, "auth1");
  EXPECT_STREQ(ds->address, "192.0.2.1");
  EXPECT_STREQ(ds->description, "directory server \"auth1\" at 192.0.2.1:80");
  // Host byte order, with the first octet in the top byte.
  EXPECT_EQ(ds->addr, 0xC0000201u);
  EXPECT_EQ(ds->dir_port, 80);
  EXPECT_EQ(ds->or_port, 9001);
  EXPECT_EQ(ds->ipv6_orport, 9002);
  EXPECT_STREQ(fmt_addr(&ds->ipv6_addr), "2001:db8::7");
  EXPECT_DOUBLE_EQ(ds->weight, 2.5);
  EXPECT_EQ(digest_hex(ds->digest), kFp);
  EXPECT_EQ(digest_hex(ds->v3_identity_digest), kV3);
  // The line names no kind itself; giving a v3ident is what grants these three together.
  EXPECT_EQ(ds->type, V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO);
  EXPECT_TRUE(ds->is_authority);
  EXPECT_TRUE(ds->is_running);
  // The server can be found by its v3 digest too, which is separate from the relay digest checked
  // above.
  EXPECT_EQ(trusteddirserver_get_by_v3_auth_digest(ds->v3_identity_digest), ds);

  // A required kind reduces the kinds to those shared.
  const std::string line2 =
      "auth2 v3ident=" + std::string(kV3) + " 192.0.2.2:80 " + std::string(kFp, 39) + "8";
  // The line offers V3, extra-info and microdescriptor kinds, and the caller asks for
  // microdescriptors or bridge. The overlap is microdescriptors alone, and that becomes the stored
  // type. The last digit is 8, which makes this a different identity from auth1.
  ASSERT_EQ(parse_dir_authority_line(line2.c_str(), MICRODESC_DIRINFO | BRIDGE_DIRINFO, 0), 0);
  ASSERT_EQ(smartlist_len(trusted), 2);
  EXPECT_EQ(static_cast<dir_server_t *>(smartlist_get(trusted, 1))->type, MICRODESC_DIRINFO);
}

TEST_F(DirServerLines, AuthorityWithoutKindsIsAddedOnlyWhenAnyKindWillDo)
{
  const std::string line = std::string("192.0.2.1:80  ") + kFp;
  // Without flags or a v3ident the line has no kinds, so nothing overlaps with V3_DIRINFO. The
  // server is left out, yet the result is 0 because the line itself is valid.
  ASSERT_EQ(parse_dir_authority_line(line.c_str(), V3_DIRINFO, 0), 0);
  EXPECT_EQ(smartlist_len(router_get_trusted_dir_servers()), 0);
  ASSERT_EQ(parse_dir_authority_line(line.c_str(), NO_DIRINFO, 0), 0);
  // NO_DIRINFO skips the overlap test, so the same line is now stored, with a type of 0.
  ASSERT_EQ(smartlist_len(router_get_trusted_dir_servers()), 1);
  auto *ds = static_cast<dir_server_t *>(smartlist_get(router_get_trusted_dir_servers(), 0));
  // The first word starts with a digit and is taken as the address, so there is no nickname, and
  // the description leaves it out as well.
  EXPECT_EQ(ds->nickname, nullptr);
  EXPECT_EQ(ds->type, 0u);
  EXPECT_DOUBLE_EQ(ds->weight, 1.0);
  EXPECT_EQ(ds->or_port, 0);
  // AF_UNSPEC is how an absent IPv6 address is marked; code that uses the address has to look at
  // the family first.
  EXPECT_EQ(zub_addr_family(&ds->ipv6_addr), AF_UNSPEC);
  EXPECT_STREQ(ds->description, "directory server at 192.0.2.1:80");
}

TEST_F(DirServerLines, FallbackLineChecks)
{
  const std::string id = std::string("id=") + kFp;
  // The words may come in different orders, and the address may lack a port. Unknown words such as
  // "nickname=x" pass without a warning. These lines are stricter than authority lines in one
  // respect: "orport=0" rejects the line here, where an authority line merely warns. "IPV6="
  // matches in upper case, but "Orport=" does not and so ends in the missing orport error. Two
  // addresses are an error, while a second ipv6 or a bad weight is just skipped with a warning.
  struct {
    std::string line;
    int result;
    const char *warning;
  } cases[] = {
      {"192.0.2.1:80 orport=9001 " + id, 0, nullptr},
      {id + " orport=9001 192.0.2.1", 0, nullptr},
      {"192.0.2.1:80 orport=9001 " + id + " ipv6=[2001:db8::1]:9001 nickname=x", 0, nullptr},
      {"192.0.2.1:80 orport=0 " + id, -1, "Bad FallbackDir option \"orport=0\""},
      {"192.0.2.1:80 orport=x " + id, -1, "Bad FallbackDir option \"orport=x\""},
      {"192.0.2.1:80 orport=9001 id=0123", -1, "Bad FallbackDir option \"id=0123\""},
      {"192.0.2.1:80 orport=9001 " + id + "00", -1, "Bad FallbackDir option"},
      {"192.0.2.1:80 orport=9001 id=" + std::string(kFp, 39) + "Z", -1,
       "Bad FallbackDir option"},
      {"192.0.2.1:80 orport=9001 " + id + " ipv6=[2001:db8::1]", -1,
       "Bad ipv6 addr/port \"ipv6=[2001:db8::1]\" on FallbackDir line"},
      {"192.0.2.1:80 orport=9001 " + id + " IPV6=192.0.2.3:80", -1,
       "Bad ipv6 addr/port \"IPV6=192.0.2.3:80\" on FallbackDir line"},
      {"192.0.2.1:80 orport=9001 " + id + " ipv6=[2001:db8::1]:1 ipv6=[2001:db8::2]:2", 0,
       "Redundant ipv6 addr/port on FallbackDir line"},
      {"192.0.2.1:80 orport=9001 " + id + " weight=x", 0,
       "Invalid weight 'x' on FallbackDir line."},
      {"192.0.2.1:80 orport=9001 " + id + " weight=nan", 0,
       "Invalid weight 'nan' on FallbackDir line."},
      {"192.0.2.1:80 192.0.2.2:80 orport=9001 " + id, -1,
       "Couldn't parse FallbackDir line \"192.0.2.1:80 192.0.2.2:80 orport=9001 "},
      {"orport=9001 " + id, -1, "Couldn't parse FallbackDir line"},
      {"192.0.2.1:80 orport=9001", -1, "Missing identity on FallbackDir line"},
      {"192.0.2.1:80 " + id, -1, "Missing orport on FallbackDir line"},
      {"192.0.2.1:80 Orport=9001 " + id, -1, "Missing orport on FallbackDir line"},
      {"192.0.2.1:99999 orport=9001 " + id, -1,
       "Couldn't parse address:port \"192.0.2.1:99999\" on FallbackDir line"},
      {"dir.example:80 orport=9001 " + id, -1, "Couldn't parse address:port"},
      {"[2001:db8::1]:80 orport=9001 " + id, -1, "Couldn't parse address:port"},
  };
  for (const auto &c : cases) {
    LogCapture log;
    // This parser has no parameter for required kinds; the 1 again means check without storing.
    EXPECT_EQ(parse_dir_fallback_line(c.line.c_str(), 1), c.result) << c.line;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.line;
    } else {
      for (const auto &m : log.messages())
        EXPECT_GT(m.severity, LOG_WARN) << c.line << ": " << m.msg;
    }
    // The list is global and is not cleared between rows, so one stored entry would make the later
    // rows fail too.
    EXPECT_EQ(smartlist_len(router_get_fallback_dir_servers()), 0) << c.line;
  }
}

TEST_F(DirServerLines, FallbackLineStored)
{
  const std::string line = std::string("192.0.2.9:9030 weight=0.5 orport=443 id=") + kFp +
                           " ipv6=[2001:db8::9]:9443";
  ASSERT_EQ(parse_dir_fallback_line(line.c_str(), 0), 0);
  // Fallbacks go into the wider list alone and do not become trusted authorities.
  EXPECT_EQ(smartlist_len(router_get_trusted_dir_servers()), 0);
  ASSERT_EQ(smartlist_len(router_get_fallback_dir_servers()), 1);
  auto *ds = static_cast<dir_server_t *>(smartlist_get(router_get_fallback_dir_servers(), 0));
  EXPECT_FALSE(ds->is_authority);
  // A fallback line cannot name kinds; the server is assumed to offer all of them.
  EXPECT_EQ(ds->type, ALL_DIRINFO);
  EXPECT_EQ(ds->dir_port, 9030);
  EXPECT_EQ(ds->or_port, 443);
  EXPECT_EQ(ds->ipv6_orport, 9443);
  EXPECT_DOUBLE_EQ(ds->weight, 0.5);
  EXPECT_EQ(digest_hex(ds->digest), kFp);
  // The fallback lookup finds the entry, while the trusted lookup for the same digest at the end
  // of the test returns null, so the two must not be swapped.
  EXPECT_EQ(router_get_fallback_dirserver_by_digest(ds->digest), ds);
  EXPECT_TRUE(router_digest_is_fallback_dir(ds->digest));
  EXPECT_EQ(router_get_trusteddirserver_by_digest(ds->digest), nullptr);
}

TEST_F(DirServerLines, BuiltInTablesParse)
{
  // Counted in the loops below and compared with fixed totals, so an edit to the built-in tables
  // has to be matched here.
  int n_auth = 0, n_bridge = 0, n_auth_v6 = 0;
  {
    LogCapture log;
    // The table ends with a null pointer. The counter goes up in the loop header and so equals the
    // number of lines once the loop ends.
    for (const char *const *l = dirserv_default_authorities(); *l; ++l, ++n_auth)
      EXPECT_EQ(parse_dir_authority_line(*l, NO_DIRINFO, 1), 0) << *l;
    int n_fb = 0;
    for (const char *const *l = dirserv_default_fallbacks(); *l; ++l, ++n_fb)
      EXPECT_EQ(parse_dir_fallback_line(*l, 1), 0) << *l;
    // Counted even for lines that fail to parse, so a wrong total points to the table and not to
    // the parser.
    EXPECT_EQ(n_auth, 10);
    EXPECT_EQ(n_fb, 150);
    for (const auto &m : log.messages())
      EXPECT_GT(m.severity, LOG_WARN) << m.msg;
  }

  options_ptr o = options_from("");
  LogCapture log;
  // There are no earlier options to compare with, so the lists are built from scratch.
  ASSERT_EQ(consider_adding_dir_servers(o.get(), nullptr), 0);
  for (const auto &m : log.messages())
    EXPECT_GT(m.severity, LOG_WARN) << m.msg;

  const smartlist_t *trusted = router_get_trusted_dir_servers();
  ASSERT_EQ(smartlist_len(trusted), 10);
  // Nine v3 authorities and one bridge authority make up the ten trusted servers.
  EXPECT_EQ(get_n_authorities(V3_DIRINFO), 9);
  EXPECT_EQ(get_n_authorities(BRIDGE_DIRINFO), 1);
  SMARTLIST_FOREACH(router_get_trusted_dir_servers_mutable(), dir_server_t *, ds, {
    EXPECT_TRUE(ds->nickname);
    EXPECT_TRUE(ds->or_port);
    EXPECT_TRUE(is_documentation_v4(ds->addr)) << ds->description;
    if (ds->type & BRIDGE_DIRINFO) {
      ++n_bridge;
      // Equality and not a bit test: the bridge authority has no other kind.
      EXPECT_EQ(ds->type, BRIDGE_DIRINFO);
    } else {
      EXPECT_EQ(ds->type, V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO);
      // Getting this very entry back also shows that no two authorities share a v3 digest, as one
      // of them would otherwise be found in place of the other.
      EXPECT_EQ(trusteddirserver_get_by_v3_auth_digest(ds->v3_identity_digest), ds);
    }
    if (zub_addr_family(&ds->ipv6_addr) == AF_INET6) {
      ++n_auth_v6;
      EXPECT_TRUE(is_documentation_v6(&ds->ipv6_addr));
    }
    EXPECT_EQ(router_get_trusteddirserver_by_digest(ds->digest), ds);
  });
  EXPECT_EQ(n_bridge, 1);
  // Half of the authorities have an IPv6 address; the rest stay at AF_UNSPEC and skip the range
  // check.
  EXPECT_EQ(n_auth_v6, 5);

  const smartlist_t *all = router_get_fallback_dir_servers();
  // This list contains the authorities as well as the fallbacks: 10 + 150 = 160. The loop below
  // has to skip the authorities before it counts.
  ASSERT_EQ(smartlist_len(all), 160);
  int n_fallback = 0, n_fallback_v6 = 0;
  SMARTLIST_FOREACH(router_get_fallback_dir_servers_mutable(), dir_server_t *, ds, {
    if (ds->is_authority)
      continue;
    ++n_fallback;
    EXPECT_EQ(ds->type, ALL_DIRINFO);
    EXPECT_TRUE(ds->or_port);
    EXPECT_TRUE(is_documentation_v4(ds->addr)) << ds->description;
    if (zub_addr_family(&ds->ipv6_addr) == AF_INET6) {
      ++n_fallback_v6;
      EXPECT_TRUE(is_documentation_v6(&ds->ipv6_addr));
    }
    // Every identity is distinct, so each lookup finds its own entry.
    EXPECT_EQ(router_get_fallback_dirserver_by_digest(ds->digest), ds);
  });
  EXPECT_EQ(n_fallback, 150);
  EXPECT_EQ(n_fallback_v6, 50);
}

TEST_F(DirServerLines, ConfiguredLinesReplaceBuiltIns)
{
  // The text starts with the option name, which lets one case put "Alternate" in front of it and
  // so form an AlternateDirAuthority line.
  const std::string auth = std::string("DirAuthority mine orport=9001 v3ident=") + kV3 +
                           " 192.0.2.200:80 " + kFpGroups + "\n";
  // The final 9 gives the fallback another identity than the authority, so the case with both
  // lines counts two servers.
  const std::string fb = std::string("FallbackDir 198.51.100.200:80 orport=443 id=") +
                         std::string(kFp, 39) + "9\n";
  // The second count includes the first. One FallbackDir line replaces the 150 built-in fallbacks,
  // so 160 becomes 10 + 1 = 11. A DirAuthority line drops the built-in authorities and fallbacks
  // together and leaves 1. AlternateDirAuthority keeps the built-in bridge authority beside the
  // new one, giving 2, also without fallbacks. AlternateBridgeAuthority swaps the one bridge
  // authority and leaves the total at 160.
  struct {
    std::string conf;
    int trusted, all, v3, bridge;
  } cases[] = {
      {"", 10, 160, 9, 1},
      {"UseDefaultFallbackDirs 0\n", 10, 10, 9, 1},
      {fb, 10, 11, 9, 1},
      {fb + "UseDefaultFallbackDirs 0\n", 10, 11, 9, 1},
      {auth, 1, 1, 1, 0},
      {auth + fb, 1, 2, 1, 0},
      // Alternate authorities keep the built-in ones only for the other kind.
      {"Alternate" + auth, 2, 2, 1, 1},
      {"AlternateBridgeAuthority bridgy bridge 192.0.2.201:80 " + std::string(kFpGroups) + "\n",
       10, 160, 9, 1},
  };
  // The lists are not cleared between rows, so the counts also show that a rebuild drops the
  // entries of the row before.
  for (const auto &c : cases) {
    options_ptr o = options_from(c.conf);
    ASSERT_EQ(consider_adding_dir_servers(o.get(), nullptr), 0) << c.conf;
    EXPECT_EQ(smartlist_len(router_get_trusted_dir_servers()), c.trusted) << c.conf;
    EXPECT_EQ(smartlist_len(router_get_fallback_dir_servers()), c.all) << c.conf;
    EXPECT_EQ(get_n_authorities(V3_DIRINFO), c.v3) << c.conf;
    EXPECT_EQ(get_n_authorities(BRIDGE_DIRINFO), c.bridge) << c.conf;
  }
}

TEST_F(DirServerLines, RebuiltOnlyOnChange)
{
  options_ptr o = options_from("");
  ASSERT_EQ(consider_adding_dir_servers(o.get(), nullptr), 0);
  // Kept as a plain pointer for comparison. The same address after the next call means that the
  // entries were left in place and not built again.
  void *first = smartlist_get(router_get_fallback_dir_servers(), 0);
  options_ptr same = options_from("SocksPort 0");
  // The second argument holds the earlier options. SocksPort has no bearing on directory servers,
  // so nothing is rebuilt.
  ASSERT_EQ(consider_adding_dir_servers(same.get(), o.get()), 0);
  EXPECT_EQ(smartlist_get(router_get_fallback_dir_servers(), 0), first);

  options_ptr nofb = options_from("UseDefaultFallbackDirs 0");
  // Compared with the same earlier options, but now a relevant setting differs; the 150 built-in
  // fallbacks go and the 10 authorities remain.
  ASSERT_EQ(consider_adding_dir_servers(nofb.get(), o.get()), 0);
  EXPECT_EQ(smartlist_len(router_get_fallback_dir_servers()), 10);
}

TEST_F(DirServerLines, BadConfiguredLineFailsTheStep)
{
  // The line has an address and an identity but no orport, which a fallback must have.
  options_ptr o = options_from(std::string("FallbackDir 198.51.100.1:80 id=") + kFp);
  LogCapture log;
  // One bad line makes the whole step return -1, even though the authorities are left at their
  // defaults.
  EXPECT_EQ(consider_adding_dir_servers(o.get(), nullptr), -1);
  EXPECT_TRUE(log.contains("Missing orport on FallbackDir line"));
}

}  // namespace
