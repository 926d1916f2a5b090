/*
 * Checks how relay names are decoded and matched, and the small yes/no queries on router records,
 * mostly by looping over tables of inputs with expected results. The name tests share one 40-digit
 * fingerprint as text and the 20 bytes it stands for, so a decoded digest can be compared byte for
 * byte. The query tests fill zeroed structs by hand, without parsing a descriptor. The
 * reachability test works on the process-wide options object and puts back the two fields it
 * changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/net/address.h"

namespace {

const std::string kHex = "00112233445566778899AABBCCDDEEFF01234567";
// The closing NUL of the literal needs the extra byte. The first digest byte is zero, so
// comparisons go through memcmp; a C-string compare would stop at once.
const char kDigest[DIGEST_LEN + 1] =
    "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01\x23\x45\x67";

TEST(RelayName, DecodeTable)
{
  const struct {
    std::string text;
    int result;
    char qualifier;        // what the output holds afterwards ('?' untouched)
    const char *nickname;  // likewise ("untouched")
  } cases[] = {
      {kHex, 0, '?', "untouched"},
      {"$" + kHex, 0, '?', "untouched"},
      {"$00112233445566778899aabbccddeeff01234567", 0, '?', "untouched"},
      {"$$" + kHex, -1, '?', "untouched"},  // only one "$" is skipped
      {kHex.substr(0, 39), -1, '?', "untouched"},
      {"", -1, '?', "untouched"},
      {"$", -1, '?', "untouched"},
      {"$" + kHex + "~Relay7", 0, '~', "Relay7"},
      {"$" + kHex + "=Named", 0, '=', "Named"},
      {"$" + kHex + "~", 0, '~', ""},
      {"$" + kHex + "x", -1, '?', "untouched"},
      {"$" + kHex + "~" + std::string(19, 'n'), 0, '~', "nnnnnnnnnnnnnnnnnnn"},
      // 61 characters after the "$", though the nickname part looks fine.
      {"$" + kHex + "~" + std::string(20, 'n'), -1, '?', "untouched"},
      {"$" + std::string(kHex).replace(5, 1, "g") + "~Relay7", -1, '~', "Relay7"},
  };
  for (const auto &c : cases) {
    char digest[DIGEST_LEN];
    char qualifier = '?';
    // Set afresh for each row, so a result left by the row before cannot pass for this one's. The
    // longest accepted nickname, 19 characters, must fit with its NUL.
    char nickname[MAX_NICKNAME_LEN + 1] = "untouched";
    EXPECT_EQ(hex_digest_nickname_decode(c.text.c_str(), digest, &qualifier, nickname), c.result)
        << c.text;
    // For a row with -1 just the return value is checked; its last two columns and the digest are
    // not compared.
    if (c.result == 0) {
      EXPECT_EQ(qualifier, c.qualifier) << c.text;
      EXPECT_STREQ(nickname, c.nickname) << c.text;
      EXPECT_EQ(memcmp(digest, kDigest, DIGEST_LEN), 0) << c.text;
    }
  }
}

TEST(RelayName, MatchesIdentityAndQualifiedNickname)
{
  char other[DIGEST_LEN];
  memcpy(other, kDigest, DIGEST_LEN);
  // Turns the last byte from 0x67 into 0x66, so a comparison that stops before the 20th byte is
  // caught.
  other[19] ^= 1;
  // A null nickname still matches a bare digest, but not a text that carries a name. Names compare
  // without regard to case, and a nickname without a digest is no match.
  const struct {
    std::string text;
    const char *identity;
    const char *nickname;
    int expected;
  } cases[] = {
      {kHex, kDigest, "Relay7", 1},
      {"$" + kHex, kDigest, nullptr, 1},
      {"$" + kHex, other, "Relay7", 0},
      {"$" + kHex + "~Relay7", kDigest, "relay7", 1},
      {"$" + kHex + "~rELAY7", kDigest, "Relay7", 1},
      {"$" + kHex + "~Relay7", kDigest, "Relay8", 0},
      {"$" + kHex + "~Relay7", kDigest, nullptr, 0},
      {"$" + kHex + "~Relay7", other, "Relay7", 0},
      {"$" + kHex + "=Relay7", kDigest, "Relay7", 0},  // "=" never matches
      {"$" + kHex.substr(0, 39), kDigest, "Relay7", 0},
      {"Relay7", kDigest, "Relay7", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hex_digest_nickname_matches(c.text.c_str(), c.identity, c.nickname), c.expected)
        << c.text;
}

TEST(RelayName, HexdigestToDigestUsesTheFirstFortyDigits)
{
  // Unlike hex_digest_nickname_decode, this function ignores what follows the 40th digit. A bad
  // digit at index 39, the last one read, is still refused.
  const struct {
    std::string text;
    int result;
  } cases[] = {
      {kHex, 0},
      {"$" + kHex, 0},
      {kHex + "~anything at all, even spaces", 0},
      {kHex.substr(0, 39), -1},
      {"$" + kHex.substr(0, 39), -1},
      {"$" + std::string(kHex).replace(39, 1, "z"), -1},
  };
  for (const auto &c : cases) {
    char digest[DIGEST_LEN] = {};
    EXPECT_EQ(hexdigest_to_digest(c.text.c_str(), digest), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(memcmp(digest, kDigest, DIGEST_LEN), 0) << c.text;
    }
  }
}

TEST(RelayQueries, Extend2SupportFollowsKnownProtocolsElseTheCallersChoice)
{
  routerstatus_t rs{};
  // The caller's flag is the answer while the protocol list is unknown; once it is known, the bit
  // decides under both values of the flag.
  for (int allow : {0, 1}) {
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(nullptr, allow), allow);
    // The previous pass leaves protocols_known set, so pv has to be cleared before the bit is
    // tried alone.
    rs.pv = {};
    rs.pv.supports_extend2_cells = 1;  // without a known list the bit is not trusted
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(&rs, allow), allow);
    rs.pv.protocols_known = 1;
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(&rs, allow), 1);
    rs.pv.supports_extend2_cells = 0;
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(&rs, allow), 0);
  }
}

TEST(RelayQueries, Curve25519OnionKeyMustBePresentAndNonZero)
{
  routerinfo_t ri{};
  curve25519_public_key_t key{};
  EXPECT_EQ(routerinfo_has_curve25519_onion_key(nullptr), 0);
  EXPECT_EQ(routerinfo_has_curve25519_onion_key(&ri), 0);
  // ri only borrows this stack object, so it must not be handed to a function that frees its keys.
  // A present key of all zero bytes still counts as missing.
  ri.onion_curve25519_pkey = &key;
  EXPECT_EQ(routerinfo_has_curve25519_onion_key(&ri), 0);
  // A check that looked only at the leading bytes would still take this key for zero.
  key.public_key[CURVE25519_PUBKEY_LEN - 1] = 1;
  EXPECT_EQ(routerinfo_has_curve25519_onion_key(&ri), 1);
}

TEST(RelayQueries, SameOrAddressesCompareEveryPart)
{
  routerinfo_t a{}, b{};
  for (routerinfo_t *r : {&a, &b}) {
    r->addr = 0x0a000001;
    r->or_port = 9001;
    r->dir_port = 9030;
    ASSERT_EQ(zub_addr_parse(&r->ipv6_addr, "2001:db8::1"), AF_INET6);
    r->ipv6_orport = 9002;
  }
  EXPECT_TRUE(routers_have_same_or_addrs(&a, &b));
  b.dir_port = 80;  // not an OR address
  EXPECT_TRUE(routers_have_same_or_addrs(&a, &b));
  const struct {
    const char *what;
    void (*change)(routerinfo_t *);
  } changes[] = {
      {"IPv4 address", [](routerinfo_t *r) { r->addr = 0x0a000002; }},
      {"OR port", [](routerinfo_t *r) { r->or_port = 443; }},
      {"IPv6 address", [](routerinfo_t *r) { (void)zub_addr_parse(&r->ipv6_addr, "2001:db8::2"); }},
      {"IPv6 OR port", [](routerinfo_t *r) { r->ipv6_orport = 443; }},
      {"no IPv6 address", [](routerinfo_t *r) { zub_addr_make_null(&r->ipv6_addr, AF_INET6); }},
  };
  for (const auto &c : changes) {
    // A plain struct copy of the baseline, so each row differs from a in one respect. Both
    // argument orders are tried because the comparison has to be symmetric.
    routerinfo_t changed = a;
    c.change(&changed);
    EXPECT_FALSE(routers_have_same_or_addrs(&a, &changed)) << c.what;
    EXPECT_FALSE(routers_have_same_or_addrs(&changed, &a)) << c.what;
  }
}

TEST(RelayQueries, HasOrPortOfEitherFamily)
{
  routerinfo_t ri{};
  ri.addr = 0x0a000001;
  ri.or_port = 9001;
  ri.dir_port = 9030;
  ASSERT_EQ(zub_addr_parse(&ri.ipv6_addr, "2001:db8::1"), AF_INET6);
  ri.ipv6_orport = 9002;
  const struct {
    const char *addr;
    uint16_t port;
    int expected;
  } cases[] = {
      {"10.0.0.1", 9001, 1}, {"[2001:db8::1]", 9002, 1}, {"10.0.0.1", 9002, 0},
      {"[2001:db8::1]", 9001, 0}, {"10.0.0.1", 9030, 0}, {"10.0.0.2", 9001, 0},
      {"[::ffff:10.0.0.1]", 9001, 0},
  };
  for (const auto &c : cases) {
    zub_addr_port_t ap;
    ASSERT_GE(zub_addr_parse(&ap.addr, c.addr), 0);
    ap.port = c.port;
    EXPECT_EQ(router_has_orport(&ri, &ap), c.expected) << c.addr << " " << c.port;
  }
}

TEST(RelayQueries, ReachabilityIsSkippedForRelaysAndUnrestrictedClients)
{
  or_options_t *options = get_options_mutable();
  // Other tests in the process see the same object. The loop uses EXPECT, not ASSERT, so a failing
  // row cannot leave the test before the values are restored.
  const int saved_orport = options->ORPort_set, saved_client_only = options->ClientOnly;
  // ClientOnly cancels the effect of an OR port: {1, 1, 1} gives 0 just as {0, 0, 1} does, while
  // {1, 0, 1} gives 1.
  const struct {
    int orport_set, client_only, pref;
    int skip;
  } cases[] = {
      {1, 0, 0, 1}, {1, 0, 1, 1},  // a relay reaches everyone
      {0, 0, 1, 0}, {1, 1, 1, 0},  // a preference is always applied
      {0, 0, 0, 1}, {1, 1, 0, 1},  // no reachable-address rule restricts yet
  };
  for (const auto &c : cases) {
    options->ORPort_set = c.orport_set;
    options->ClientOnly = c.client_only;
    EXPECT_EQ(router_skip_or_reachability(options, c.pref), c.skip)
        << c.orport_set << c.client_only << c.pref;
    EXPECT_EQ(router_skip_dir_reachability(options, c.pref), c.skip)
        << c.orport_set << c.client_only << c.pref;
  }
  options->ORPort_set = saved_orport;
  options->ClientOnly = saved_client_only;
}

}  // namespace
