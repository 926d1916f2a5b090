/*
 * Checks the table that maps address ranges to countries: loading text files for IPv4 and IPv6,
 * lookups, the file digest, reloads, the index limit and the controller's ip-to-country answers.
 * The fixture writes the given text to a temporary file and loads it for one family, after which a
 * lookup goes from an address to a country index and from there to a name. The tables and the
 * country list are global, so each test starts and ends by freeing them. A hook counts how often a
 * load asks for the country information to be refreshed.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <string>

#include "feature/stats/geoip_db.h"
#include "feature/stats/geoip_db_internal.h"
#include "feature/stats/geoip_stats.h"
#include "lib/encoding/binascii.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/compat_ctype.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

const char *const kIpv4 =
    "# ranges of three countries, in both forms\n"
    "16777216,16777471,AU\n"
    "  # an indented comment\n"
    "\"16777472\",\"16777727\",\"US\",\"United States\"\n"
    "33554432,33554687,us\n"
    "50331648,50331903,DE\n"
    "\n"
    "not a range\n"
    "50331904,50331904\n"
    "100,50,XX\n";

const char *const kIpv6 =
    "2001:db8::,2001:db8::ffff,NL\n"
    ",,2001:db9::,,2001:db9::ff,fr\n"
    "2001:dba::,2001:dba::ff,BE\r\n"
    "2001:dbb::,2001:dbb::ff,B\n"
    "2001:dbc::,nonsense,SE\n";

std::string sha1_hex(const std::string &text)
{
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
  char hex[41];
  base16_encode(hex, sizeof(hex), d, sizeof(d));
  return hex;
}

std::string country_of(const char *address)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, address), 0) << address;
  const int c = geoip_get_country_by_addr(&a);
  return c < 0 ? "unloaded" : geoip_get_country_name(country_t(c));
}

class GeoipDb : public ::testing::Test {
 protected:
  void SetUp() override
  {
    geoip_db_free_all();
    geoip_stats_hooks()->refresh_all_country_info = [] { ++refreshes; };
    refreshes = 0;
  }
  void TearDown() override { geoip_db_free_all(); }

  std::string write(const std::string &name, const std::string &text)
  {
    const std::string path = dir_.path(name);
    // Binary mode keeps the bytes as given, which the carriage-return line and the digest checks
    // need.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int load(sa_family_t family, const std::string &name, const std::string &text)
  {
    return geoip_load_file(family, write(name, text).c_str(), LOG_WARN, "");
  }

  // Static because the hook's lambda captures nothing and so cannot reach a member of the fixture
  // object.
  static inline int refreshes = 0;
  HookRestore<geoip_stats_hooks_t> restore_{geoip_stats_hooks()};
  TempDir dir_;
};

TEST_F(GeoipDb, LookupsOfBothFamilies)
{
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(country_of("1.0.0.0"), "unloaded");
  ASSERT_EQ(load(AF_INET, "geoip", kIpv4), 0);
  ASSERT_EQ(load(AF_INET6, "geoip6", kIpv6), 0);
  EXPECT_TRUE(logs.contains("Parsing GEOIP IPv4 file " + dir_.path("geoip") + "."));
  EXPECT_TRUE(logs.contains("Parsing GEOIP IPv6 file " + dir_.path("geoip6") + "."));
  // One warning per bad line: the blank one, the prose, the missing code,
  // the carriage return, the one-letter code and the bad address.
  EXPECT_EQ(logs.count("Unable to parse line from GEOIP IPv4 file: "), 3);
  EXPECT_TRUE(logs.contains("Unable to parse line from GEOIP IPv4 file: \"\""));
  EXPECT_EQ(logs.count("Unable to parse line from GEOIP IPv6 file: "), 3);
  EXPECT_TRUE(logs.contains("\"2001:dba::,2001:dba::ff,BE\\r\\n\""));
  EXPECT_EQ(refreshes, 1);  // the IPv4 table alone moves nodes

  const struct {
    const char *address, *country;
  } cases[] = {
      {"1.0.0.0", "au"},      {"1.0.0.255", "au"},   {"1.0.1.0", "us"},     {"1.0.2.0", "??"},
      {"0.255.255.255", "??"}, {"2.0.0.7", "us"},    {"3.0.0.255", "de"},   {"3.0.1.0", "??"},
      {"255.255.255.255", "??"}, {"2001:db8::", "nl"}, {"2001:db8::1:0", "??"},
      {"2001:db9::80", "fr"}, {"2001:dba::1", "??"}, {"2001:dbc::1", "??"}, {"::1", "??"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(country_of(c.address), c.country) << c.address;

  // "US" and "us" are one country; codes in any case.
  EXPECT_EQ(geoip_get_country("US"), geoip_get_country("us"));
  EXPECT_EQ(geoip_get_n_countries(), 6);  // ??, au, us, de, nl, fr
  EXPECT_EQ(geoip_get_country("??"), 0);
  EXPECT_EQ(geoip_get_country("be"), -1);
  EXPECT_STREQ(geoip_get_country_name(0), "??");
  EXPECT_STREQ(geoip_get_country_name(-1), "??");
  EXPECT_STREQ(geoip_get_country_name(6), "??");
  EXPECT_STREQ(geoip_get_country_name(geoip_get_country("DE")), "de");
  // A range ending below its start is dropped, its code not taken.
  EXPECT_EQ(geoip_get_country("xx"), -1);
  EXPECT_EQ(country_of("0.0.0.70"), "??");
}

TEST_F(GeoipDb, DigestIsTheFilesSha1AndAMissingFileKeepsTheTable)
{
  ASSERT_EQ(load(AF_INET, "a", kIpv4), 0);
  EXPECT_EQ(geoip_db_digest(AF_INET), sha1_hex(kIpv4));
  // A line longer than the reading buffer counts whole in the digest.
  const std::string long_comment = "#" + std::string(2000, 'x') + "\n16777216,16777471,AU\n";
  ASSERT_EQ(load(AF_INET6, "b", long_comment), 0);
  EXPECT_EQ(geoip_db_digest(AF_INET6), sha1_hex(long_comment));
  // The added comment changes no range, yet the digest differs because it covers the bytes of the
  // file and not the table.
  ASSERT_EQ(load(AF_INET, "c", std::string(kIpv4) + "# another comment\n"), 0);
  EXPECT_NE(geoip_db_digest(AF_INET), sha1_hex(kIpv4));

  LogCapture logs(LOG_INFO);
  EXPECT_EQ(geoip_load_file(AF_INET, dir_.path("missing").c_str(), LOG_INFO, "Why it matters."),
            -1);
  EXPECT_TRUE(logs.contains("Failed to open GEOIP file \"" + dir_.path("missing") +
                            "\".  Why it matters."));
  EXPECT_EQ(country_of("1.0.0.1"), "au");
  // The two IPv4 loads; neither the IPv6 load nor the failed one counts.
  EXPECT_EQ(refreshes, 2);
}

TEST_F(GeoipDb, AReloadReplacesTheFamilysTableAndKeepsTheCountries)
{
  ASSERT_EQ(load(AF_INET, "a", kIpv4), 0);
  const country_t au = geoip_get_country("au");
  ASSERT_EQ(load(AF_INET, "b", "16777216,16777471,SE\n"), 0);
  EXPECT_EQ(country_of("1.0.0.1"), "se");
  EXPECT_EQ(country_of("3.0.0.1"), "??");
  EXPECT_EQ(geoip_get_country("au"), au);  // the list only grows
  EXPECT_FALSE(geoip_is_loaded(AF_INET6));
  EXPECT_EQ(refreshes, 2);
}

// Indices are 16-bit: a code past the last index is refused, codes already
// known still load.
TEST_F(GeoipDb, ACodePastTheLastIndexIsRefused)
{
  // Collects bytes that stay distinct as codes: codes are folded to lower case, so capitals would
  // repeat others. At least 182 bytes are needed, since 182 * 182 = 33124 pairs exceed the 32767
  // new codes that fit.
  std::string codes;
  for (int c = 0x21; c < 0x100; ++c)
    if (!ZUB_ISSPACE(c) && ZUB_TOLOWER(c) == char(c))
      codes += char(c);
  std::string text;
  uint32_t addr = 0;
  int made = 1;  // "??"
  for (char a : codes)
    for (char b : codes) {
      if (a == '?' && b == '?')  // index 0 already
        continue;
      if (made++ == 32768)
        goto full;
      text += std::to_string(addr) + "," + std::to_string(addr) + "," + a + b + "\n";
      ++addr;
    }
full:
  text += std::to_string(addr) + "," + std::to_string(addr) + ",zz\n";  // known
  text += std::to_string(addr + 1) + "," + std::to_string(addr + 1) + ",\xfe\xfe\n";  // new
  LogCapture logs(LOG_WARN);
  ASSERT_EQ(load(AF_INET, "many", text), 0);
  EXPECT_EQ(geoip_get_n_countries(), 32768);
  EXPECT_EQ(logs.count("Unable to parse line from GEOIP IPv4 file: "), 1);
  EXPECT_EQ(geoip_get_country_by_ipv4(addr), geoip_get_country("zz"));
  // The refused line adds no range either, so its address is unknown.
  EXPECT_EQ(geoip_get_country_by_ipv4(addr + 1), 0);
  EXPECT_EQ(geoip_get_country_by_ipv4(addr - 1), 32767);
}

TEST_F(GeoipDb, IpToCountryAnswers)
{
  struct Case {
    const char *question, *answer, *error;
  };
  // Both answer and error start as null, so "something-else" shows that a question of another kind
  // returns 0 and sets neither. The answer is the caller's to free; the error text is not.
  const auto ask = [](const Case &c) {
    char *answer = nullptr;
    const char *error = nullptr;
    const int r = getinfo_helper_geoip(nullptr, c.question, &answer, &error);
    EXPECT_EQ(r, c.error ? -1 : 0) << c.question;
    EXPECT_STREQ(answer, c.answer) << c.question;
    EXPECT_STREQ(error, c.error) << c.question;
    zub_free(answer);
  };
  // The address is judged before the table is looked for: "nowhere" is an invalid family even with
  // nothing loaded.
  const Case before[] = {
      {"ip-to-country/ipv4-available", "0", nullptr},
      {"ip-to-country/1.0.0.1", nullptr, "GeoIP data not loaded"},
      {"ip-to-country/nowhere", nullptr, "Invalid address family"},
      {"something-else", nullptr, nullptr},
  };
  for (const Case &c : before)
    ask(c);
  ASSERT_EQ(load(AF_INET, "geoip", kIpv4), 0);
  const Case after[] = {
      {"ip-to-country/ipv4-available", "1", nullptr},
      {"ip-to-country/ipv6-available", "0", nullptr},
      {"ip-to-country/1.0.0.1", "au", nullptr},
      {"ip-to-country/1.0.2.1", "??", nullptr},
      {"ip-to-country/[2001:db8::1]", nullptr, "GeoIP data not loaded"},
      {"ip-to-country/", nullptr, "Invalid address family"},
  };
  for (const Case &c : after)
    ask(c);
}

}  // namespace
