#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"

namespace {

const std::string kHex = "00112233445566778899AABBCCDDEEFF01234567";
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
    char nickname[MAX_NICKNAME_LEN + 1] = "untouched";
    EXPECT_EQ(hex_digest_nickname_decode(c.text.c_str(), digest, &qualifier, nickname), c.result)
        << c.text;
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
  other[19] ^= 1;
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
  for (int allow : {0, 1}) {
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(nullptr, allow), allow);
    rs.pv = {};
    rs.pv.supports_extend2_cells = 1;  // without a known list the bit is not trusted
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(&rs, allow), allow);
    rs.pv.protocols_known = 1;
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(&rs, allow), 1);
    rs.pv.supports_extend2_cells = 0;
    EXPECT_EQ(routerstatus_version_supports_extend2_cells(&rs, allow), 0);
  }
}

}  // namespace
