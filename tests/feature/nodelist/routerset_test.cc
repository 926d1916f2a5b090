/*
 * Tests router sets: parsing a comma-separated list into names, identities, address patterns and
 * countries, and then matching relays against it. A small GeoIP provider with fixed answers makes
 * country results predictable; sets turn country codes into indexes through it, so when it is
 * installed relative to a parse matters. Most tests parse into the fixture's set and query it,
 * directly or through the wrappers for descriptors, consensus entries and nodes. The last two
 * tests work on the global node list, consensus and options, which they reset or put back at the
 * end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <bsd/string.h>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/extend_info.h"
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/geoip/geoip.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus_nodes.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

// Two countries: "de" (index 0) holds 10.0.0.0/8 and 2001:db8::/32, "us"
// (index 1) holds 20.0.0.0/8. With `unknown_codes`, "??" (2) and "A1" (3)
// are known too.
bool fake_knows_unknown = false;
// The number of known countries, which also sets the size of a set's country table. Raising it
// from 2 to 4 makes the last two codes visible.
int fake_n() { return fake_knows_unknown ? 4 : 2; }
int fake_by_addr(const zub_addr_t *a)
{
  if (zub_addr_family(a) == AF_INET) {
    const uint32_t top = zub_addr_to_ipv4h(a) >> 24;
    return top == 10 ? 0 : top == 20 ? 1 : -1;
  }
  // Anything that is not IPv4 is read as IPv6, and the first four bytes are compared with the
  // 2001:db8 prefix.
  const uint8_t *b = zub_addr_to_in6_addr8(a);
  return (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) ? 0 : -1;
}
country_t fake_by_code(const char *cc)
{
  static const char *const codes[] = {"de", "us", "??", "a1"};
  for (int i = 0; i < fake_n(); ++i)
    if (!zub_strcasecmp(cc, codes[i]))
      return static_cast<country_t>(i);
  return -1;
}
const char *fake_name(country_t) { return "??"; }
int fake_loaded(sa_family_t) { return 1; }
const geoip_provider_t kFakeGeoip = {fake_by_addr, fake_by_code, fake_name, fake_n, fake_loaded};

// Owns one set, which parse() replaces and TearDown frees, and installs the fixed GeoIP provider
// around each test.
class RoutersetTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The flag is a global that UnknownCountries turns on, so it is reset here to keep tests
    // independent of their order.
    fake_knows_unknown = false;
    geoip_set_provider(&kFakeGeoip);
  }
  void TearDown() override
  {
    geoip_set_provider(nullptr);
    routerset_free(set_);
  }
  // Parses `text` into a fresh set; the parse result.
  int parse(const char *text)
  {
    // On a test's first call `set_` is still null, which routerset_free accepts.
    routerset_free(set_);
    set_ = routerset_new();
    return routerset_parse(set_, text, "TestNodes");
  }
  // Returns the strength of the match: 4 for a nickname or identity, 3 for an address pattern, 2
  // for a country and 0 for none. The default country -1 means not given, in which case the
  // address is looked up.
  int contains(const char *address, uint16_t port, const char *nick = nullptr,
               const char *digest = nullptr, country_t country = -1)
  {
    zub_addr_t a;
    EXPECT_GE(zub_addr_parse(&a, address), 0) << address;
    return routerset_contains(set_, &a, port, nick, digest, country);
  }
  std::string text() const
  {
    // The returned string is owned by the caller, so it is copied and freed.
    char *s = routerset_to_string(set_);
    std::string r = s;
    zub_free(s);
    return r;
  }
  routerset_t *set_ = nullptr;
};

const char kHex[] = "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333";
// Turns 40 hex digits into 20 raw bytes, two digits at a time, so "AA" becomes 0xAA. The result
// can contain zero bytes, as kHex does, and must be handled by length.
std::string digest_of(const char *hex)
{
  std::string d(20, '\0');
  for (int i = 0; i < 20; ++i)
    d[i] = static_cast<char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return d;
}

// Each entry form lands in its own member; malformed pieces fail the parse
// and are dropped, ignored ones are dropped with a notice only.
TEST_F(RoutersetTest, ParseTable)
{
  struct Case {
    const char *input;
    int result;
    const char *stored;  // the text form afterwards
    int n_names, n_digests, n_policies;
    // Codes in the order they were entered, in lower case, although the text form keeps the
    // spelling of the input.
    std::vector<std::string> countries;
    const char *log;  // a message that must appear, or null
  };
  // Made of digits and dots but far too long for an address, it is ignored rather than reported as
  // malformed. It is declared before `cases` because the table keeps a pointer into it.
  const std::string long_pattern = "1." + std::string(200, '1');
  // A result of -1 does not empty the set: "not valid!, good" fails but still stores "good". Text
  // after a country's closing brace has no effect on the code and survives in the text form. Blank
  // pieces between commas vanish. An identity needs its full 40 digits, so the row with 39 is
  // malformed.
  const std::vector<Case> cases = {
      {"$AAAABBBBCCCCDDDDEEEEFFFF0000111122223333~Nick", 0,
       "$AAAABBBBCCCCDDDDEEEEFFFF0000111122223333~Nick", 0, 1, 0, {}, "Adding identity"},
      {"aaaabbbbccccddddeeeeffff0000111122223333=Nick", 0,
       "aaaabbbbccccddddeeeeffff0000111122223333=Nick", 0, 1, 0, {}, nullptr},
      {"MixedCase", 0, "MixedCase", 1, 0, 0, {}, "Adding nickname MixedCase to TestNodes"},
      {"{US}, {de}xyz", 0, "{US},{de}xyz", 0, 0, 0, {"us", "de"}, "Adding country {US}"},
      {"{u}", -1, "", 0, 0, 0, {}, "Entry '{u}' in TestNodes is malformed. Discarding entire list."},
      {"10.0.0.0/8, *", 0, "10.0.0.0/8,*", 0, 0, 3, {}, "Adding address 10.0.0.0/8"},
      {"not valid!, good", -1, "good", 1, 0, 0, {}, "is malformed. Discarding entire list."},
      {"host.example", -1, "", 0, 0, 0, {}, "is malformed"},
      {"reject6 192.0.2.1, a", 0, "a", 1, 0, 0, {},
       "Entry 'reject6 192.0.2.1' in TestNodes is ignored. Using the remainder of the list."},
      {long_pattern.c_str(), 0, "", 0, 0, 0, {}, "is ignored"},
      {" , ,a ,, b ", 0, "a,b", 2, 0, 0, {}, nullptr},
      {"$AAAABBBBCCCCDDDDEEEEFFFF000011112222333", -1, "", 0, 0, 0, {}, "is malformed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    LogCapture logs;
    EXPECT_EQ(parse(c.input), c.result);
    EXPECT_EQ(text(), c.stored);
    EXPECT_EQ(strmap_size(set_->names), c.n_names);
    EXPECT_EQ(digestmap_size(set_->digests), c.n_digests);
    EXPECT_EQ(smartlist_len(set_->policies), c.n_policies);
    std::vector<std::string> cc;
    for (const char *s : smartlist_range<const char>(set_->country_names))
      cc.push_back(s);
    EXPECT_EQ(cc, c.countries);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

// The part after "~" plays no role in matching: a relay with the right digest and another name
// matches, while one called Nick without a digest does not.
TEST_F(RoutersetTest, IdentityIgnoresNicknameSuffix)
{
  ASSERT_EQ(parse((std::string("$") + kHex + "~Nick").c_str()), 0);
  const std::string d = digest_of(kHex);
  EXPECT_EQ(contains("192.0.2.1", 9001, "Other", d.data()), 4);
  EXPECT_EQ(contains("192.0.2.1", 9001, "Nick", nullptr), 0);
  std::string other = d;
  // Changing just the last byte shows that the comparison reaches the end of the digest.
  other[19] ^= 1;
  EXPECT_EQ(contains("192.0.2.1", 9001, nullptr, other.data()), 0);
}

TEST_F(RoutersetTest, NicknameAnyCase)
{
  ASSERT_EQ(parse("MixedCase"), 0);
  EXPECT_EQ(contains("192.0.2.1", 9001, "mixedcase"), 4);
  EXPECT_EQ(contains("192.0.2.1", 9001, "MIXEDCASE"), 4);
  EXPECT_EQ(contains("192.0.2.1", 9001, "Mixed"), 0);
  // Names must be equal as a whole; neither a prefix nor a longer name that starts with the entry
  // matches.
  EXPECT_EQ(contains("192.0.2.1", 9001, "MixedCaseMixedCaseMixedCase"), 0);
}

TEST_F(RoutersetTest, PatternsMatchAtStrengthThree)
{
  ASSERT_EQ(parse("10.0.0.0/8"), 0);
  EXPECT_EQ(contains("10.1.2.3", 9001), 3);
  EXPECT_EQ(contains("10.255.255.255", 1), 3);
  EXPECT_EQ(contains("11.0.0.1", 9001), 0);
  EXPECT_EQ(contains("[2001:db8::1]", 9001), 0);

  ASSERT_EQ(parse("*"), 0);
  EXPECT_EQ(contains("192.0.2.1", 443), 3);
  EXPECT_EQ(contains("[2001:db8::1]", 443), 3);

  // A port range narrows the pattern: 80 lies within 80-443, while 9001 on the same network does
  // not match.
  ASSERT_EQ(parse("192.0.2.0/24:80-443"), 0);
  EXPECT_EQ(contains("192.0.2.9", 80), 3);
  EXPECT_EQ(contains("192.0.2.9", 9001), 0);

  ASSERT_EQ(parse("[2001:db8::]/32"), 0);
  // The address differs from the pattern only after its first 32 bits, so it is still inside the
  // /32.
  EXPECT_EQ(contains("[2001:db8:1::5]", 9001), 3);
  EXPECT_EQ(contains("10.0.0.1", 9001), 0);
}

TEST_F(RoutersetTest, CountriesAgainstFakeGeoip)
{
  ASSERT_EQ(parse("{DE}"), 0);
  ASSERT_NE(set_->countries, nullptr);
  // The table has one place per country the provider knows, two here, not one per entry in the
  // set.
  EXPECT_EQ(set_->n_countries, 2);
  EXPECT_TRUE(routerset_needs_geoip(set_));
  EXPECT_FALSE(routerset_is_list(set_));
  EXPECT_EQ(contains("10.0.0.1", 9001), 2);
  EXPECT_EQ(contains("[2001:db8::1]", 9001), 2);
  EXPECT_EQ(contains("20.0.0.1", 9001), 0);
  EXPECT_EQ(contains("30.0.0.1", 9001), 0);
  // A given country wins over the address's.
  EXPECT_EQ(contains("20.0.0.1", 9001, nullptr, nullptr, 0), 2);
  // The address is in "de", but the caller says country 1, "us", so the set does not match.
  EXPECT_EQ(contains("10.0.0.1", 9001, nullptr, nullptr, 1), 0);
  // Name and country both match: the stronger match is reported.
  ASSERT_EQ(routerset_parse(set_, "relay1", "TestNodes"), 0);
  // The name was added with routerset_parse on the existing set, not with the fixture's parse(),
  // so {DE} is still there and would give 2 by itself.
  EXPECT_EQ(contains("10.0.0.1", 9001, "Relay1"), 4);

  LogCapture logs;
  // An unknown code is logged but does not fail the parse, and the codes after it still take
  // effect.
  ASSERT_EQ(parse("{zz},{us}"), 0);
  EXPECT_TRUE(logs.contains("Country code 'zz' is not recognized."));
  EXPECT_EQ(contains("20.0.0.1", 9001), 2);
  EXPECT_EQ(contains("10.0.0.1", 9001), 0);
}

TEST_F(RoutersetTest, CountriesWithoutGeoipMatchNothing)
{
  geoip_set_provider(nullptr);
  ASSERT_EQ(parse("{de}"), 0);
  // Without a provider the codes cannot be turned into indexes, so no table is built. The names
  // stay stored, which is what lets the later refresh work without parsing again.
  EXPECT_EQ(set_->countries, nullptr);
  EXPECT_EQ(set_->n_countries, 0);
  EXPECT_EQ(contains("10.0.0.1", 9001), 0);
  // Data arrives later: the node list refreshes every configured set.
  geoip_set_provider(&kFakeGeoip);
  routerset_refresh_countries(set_);
  EXPECT_EQ(contains("10.0.0.1", 9001), 2);
}

// A null set behaves like an empty one in these queries: length 0, text "", equal to an empty set
// and matching nothing. Both also count as plain lists.
TEST_F(RoutersetTest, NullAndEmptySets)
{
  EXPECT_EQ(routerset_contains(nullptr, nullptr, 0, "a", nullptr, 0), 0);
  EXPECT_TRUE(routerset_is_empty(nullptr));
  EXPECT_EQ(routerset_len(nullptr), 0);
  EXPECT_FALSE(routerset_needs_geoip(nullptr));
  EXPECT_TRUE(routerset_is_list(nullptr));
  char *s = routerset_to_string(nullptr);
  EXPECT_STREQ(s, "");
  zub_free(s);
  routerset_t *empty = routerset_new();
  EXPECT_TRUE(routerset_is_empty(empty));
  EXPECT_TRUE(routerset_is_list(empty));
  EXPECT_TRUE(routerset_equal(nullptr, empty));
  EXPECT_TRUE(routerset_equal(empty, nullptr));
  EXPECT_TRUE(routerset_equal(nullptr, nullptr));
  ASSERT_EQ(parse("a"), 0);
  EXPECT_FALSE(routerset_equal(set_, nullptr));
  EXPECT_FALSE(routerset_equal(empty, set_));
  routerset_free(empty);
  routerset_free(empty);
}

TEST_F(RoutersetTest, EqualityUnionAndText)
{
  routerset_t *a = routerset_new(), *b = routerset_new(), *c = routerset_new();
  ASSERT_EQ(routerset_parse(a, "x, 10.0.0.0/8", "A"), 0);
  ASSERT_EQ(routerset_parse(b, "10.0.0.0/8,x", "B"), 0);
  ASSERT_EQ(routerset_parse(c, "x,10.0.0.0/8", "C"), 0);
  // Equality depends on the order of entries: `a` and `b` hold the same two entries but differ.
  // Spaces after commas do not count, so `a` equals `c`.
  EXPECT_FALSE(routerset_equal(a, b));
  EXPECT_TRUE(routerset_equal(a, c));
  EXPECT_EQ(routerset_len(a), 2);

  // The union parses the source's text into the target, so it matches both.
  ASSERT_EQ(parse("{us}"), 0);
  routerset_union(set_, a);
  // A null source adds nothing, as the text checked next confirms.
  routerset_union(set_, nullptr);
  EXPECT_EQ(text(), "{us},x,10.0.0.0/8");
  EXPECT_EQ(contains("10.1.1.1", 1), 3);
  EXPECT_EQ(contains("20.1.1.1", 1), 2);
  EXPECT_EQ(contains("1.1.1.1", 1, "X"), 4);
  EXPECT_FALSE(routerset_is_list(a));
  routerset_free(a);
  routerset_free(b);
  routerset_free(c);
}

TEST_F(RoutersetTest, UnknownCountries)
{
  // GeoIP that does not know "??" or "A1": nothing to add.
  ASSERT_EQ(parse("{de}"), 0);
  EXPECT_EQ(routerset_add_unknown_ccs(&set_, 1), 0);

  fake_knows_unknown = true;
  routerset_t *none = nullptr;
  // With second argument 1 a null set stays null and 0 is returned. The same call with 0 creates
  // the set and returns 1 to report a change.
  EXPECT_EQ(routerset_add_unknown_ccs(&none, 1), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(routerset_add_unknown_ccs(&none, 0), 1);
  ASSERT_NE(none, nullptr);
  char *s = routerset_to_string(none);
  EXPECT_STREQ(s, "{??},{a1}");
  zub_free(s);
  EXPECT_EQ(none->n_countries, 4);
  EXPECT_TRUE(routerset_contains(none, nullptr, 0, nullptr, nullptr, 2));
  EXPECT_TRUE(routerset_contains(none, nullptr, 0, nullptr, nullptr, 3));
  routerset_free(none);

  EXPECT_EQ(routerset_add_unknown_ccs(&set_, 1), 1);
  EXPECT_EQ(text(), "{de},{??},{a1}");
  // Already holding both (in any case): nothing changes.
  ASSERT_EQ(parse("{??},{A1}"), 0);
  EXPECT_EQ(routerset_add_unknown_ccs(&set_, 1), 0);
  EXPECT_EQ(text(), "{??},{A1}");
}

// The typed wrappers read the right fields of each record.
TEST_F(RoutersetTest, DescriptorsEntriesExtendInfoAndNodes)
{
  const std::string d = digest_of(kHex);
  routerstatus_t rs{};
  strlcpy(rs.nickname, "EntryName", sizeof(rs.nickname));
  memcpy(rs.identity_digest, d.data(), 20);
  rs.addr = 0x14000001;  // 20.0.0.1
  rs.or_port = 9001;
  routerinfo_t ri{};
  // The record lives on the stack and is never freed by the test, so it can borrow a literal; the
  // cast only satisfies the field's type.
  ri.nickname = const_cast<char *>("DescName");
  ri.addr = 0x0a000001;  // 10.0.0.1
  ri.or_port = 443;
  extend_info_t ei{};
  strlcpy(ei.nickname, "HopName", sizeof(ei.nickname));
  // Unlike the `addr` fields above, which hold host order, this call expects network order, hence
  // htonl.
  zub_addr_from_ipv4n(&ei.addr, htonl(0x0a000002));
  ei.port = 443;
  node_t node{};
  node.country = -1;

  ASSERT_EQ(parse("EntryName,DescName,HopName"), 0);
  EXPECT_EQ(routerset_contains_routerstatus(set_, &rs, -1), 4);
  EXPECT_EQ(routerset_contains_router(set_, &ri, -1), 4);
  EXPECT_EQ(routerset_contains_extendinfo(set_, &ei), 4);

  ASSERT_EQ(parse(kHex), 0);
  EXPECT_EQ(routerset_contains_routerstatus(set_, &rs, -1), 4);
  // The descriptor's identity is still all zeros at this point, so it cannot match until the
  // digest is copied in.
  EXPECT_EQ(routerset_contains_router(set_, &ri, -1), 0);
  memcpy(ri.cache_info.identity_digest, d.data(), 20);
  EXPECT_EQ(routerset_contains_router(set_, &ri, -1), 4);

  ASSERT_EQ(parse("10.0.0.0/8:443"), 0);
  EXPECT_EQ(routerset_contains_router(set_, &ri, -1), 3);
  EXPECT_EQ(routerset_contains_extendinfo(set_, &ei), 3);
  EXPECT_EQ(routerset_contains_routerstatus(set_, &rs, -1), 0);

  // A node answers through its consensus entry first, with its own country.
  ASSERT_EQ(parse("{us}"), 0);
  EXPECT_EQ(routerset_contains_node(set_, &node), 0);
  node.ri = &ri;
  EXPECT_EQ(routerset_contains_node(set_, &node), 0);
  node.country = 1;
  EXPECT_EQ(routerset_contains_node(set_, &node), 2);
  node.country = -1;
  node.rs = &rs;
  EXPECT_EQ(routerset_contains_node(set_, &node), 2);
  ASSERT_EQ(parse("10.0.0.0/8"), 0);
  EXPECT_EQ(routerset_contains_node(set_, &node), 0);
}

TEST_F(RoutersetTest, SubtractNodes)
{
  routerstatus_t rs[4]{};
  node_t nodes[4]{};
  smartlist_t *lst = smartlist_new();
  for (int i = 0; i < 4; ++i) {
    snprintf(rs[i].nickname, sizeof(rs[i].nickname), "n%d", i);
    rs[i].addr = 0x0a000000u + uint32_t(i);
    rs[i].or_port = 9001;
    nodes[i].rs = &rs[i];
    nodes[i].country = -1;
    smartlist_add(lst, &nodes[i]);
  }
  routerset_subtract_nodes(lst, nullptr);
  EXPECT_EQ(smartlist_len(lst), 4);
  ASSERT_EQ(parse("n1,10.0.0.3"), 0);
  routerset_subtract_nodes(lst, set_);
  ASSERT_EQ(smartlist_len(lst), 2);
  // Checks membership rather than position, so the test does not depend on the order left after
  // removal.
  EXPECT_TRUE(smartlist_contains(lst, &nodes[0]));
  EXPECT_TRUE(smartlist_contains(lst, &nodes[2]));
  smartlist_free(lst);
}

// Members of a set from the real node list: a list of names is looked up
// entry by entry, in its order; any other set scans the list.
TEST_F(RoutersetTest, AllNodesFromTheNodeList)
{
  nodelist_free_all();
  microdesc_free_all();
  networkstatus_free_all();
  or_options_t *o = get_options_mutable();
  const int saved_md = o->UseMicrodescriptors;
  o->UseMicrodescriptors = 0;
  const std::vector<dirgen::Entry> relays = dirgen::relays(8);
  ASSERT_NE(install_consensus_nodes(relays), nullptr);
  ASSERT_EQ(smartlist_len(nodelist_get_list()), 8);
  auto names = [](const smartlist_t *sl) {
    std::vector<std::string> v;
    for (const node_t *n : smartlist_range<const node_t>(sl))
      v.push_back(node_get_nickname(n));
    return v;
  };
  char hex5[HEX_DIGEST_LEN + 1];
  base16_encode(hex5, sizeof(hex5), relays[5].identity.data(), DIGEST_LEN);

  // Excludes relay3 by name and relay2 by its address, so exclusion is tried with both kinds of
  // entry.
  routerset_t *exclude = routerset_new();
  ASSERT_EQ(routerset_parse(exclude, "relay3,10.0.0.2", "Exclude"), 0);
  smartlist_t *out = smartlist_new();
  ASSERT_EQ(parse(("relay6,relay3,$" + std::string(hex5) + ",relay1,nosuchrelay").c_str()), 0);
  routerset_get_all_nodes(out, set_, exclude, 0);
  // The order follows the set's text: relay5 is found through its hex identity, relay3 is excluded
  // and the unknown name is skipped without error.
  EXPECT_EQ(names(out), (std::vector<std::string>{"relay6", "relay5", "relay1"}));

  // From here relay1 is down. A last argument of 1 asks for running relays only, so relay1
  // disappears, while relay3 returns because that call passes no exclusions.
  node_get_mutable_by_id(relays[1].identity.data())->is_running = 0;
  smartlist_clear(out);
  routerset_get_all_nodes(out, set_, nullptr, 1);
  EXPECT_EQ(names(out), (std::vector<std::string>{"relay6", "relay3", "relay5"}));

  // 10.0.0.0/30 holds relays 0 to 3; the scan keeps node-list order.
  ASSERT_EQ(parse("10.0.0.0/30"), 0);
  smartlist_clear(out);
  routerset_get_all_nodes(out, set_, exclude, 1);
  std::vector<std::string> got = names(out);
  // Of relays 0 to 3, relay1 is not running and relays 2 and 3 are excluded, which leaves relay0.
  EXPECT_EQ(got, (std::vector<std::string>{"relay0"}));
  smartlist_clear(out);
  routerset_get_all_nodes(out, set_, nullptr, 0);
  EXPECT_EQ(smartlist_len(out), 4);
  smartlist_clear(out);
  routerset_get_all_nodes(out, nullptr, nullptr, 0);
  EXPECT_EQ(smartlist_len(out), 0);

  smartlist_free(out);
  routerset_free(exclude);
  nodelist_free_all();
  networkstatus_free_all();
  o->UseMicrodescriptors = saved_md;
}

// New GeoIP data reaches every node-selecting option set and every node.
TEST_F(RoutersetTest, CountryRefreshReachesTheOptionSetsAndTheNodes)
{
  // Parsing the sets and building the nodes without GeoIP leaves both with unresolved countries,
  // so the later matches can only be due to the refresh.
  geoip_set_provider(nullptr);
  nodelist_free_all();
  networkstatus_free_all();
  or_options_t *o = get_options_mutable();
  const int saved_md = o->UseMicrodescriptors;
  o->UseMicrodescriptors = 0;
  // Pointers to the option fields themselves, so one loop can swap, test and restore the five of
  // them.
  routerset_t **slots[] = {&o->EntryNodes, &o->ExitNodes, &o->ExcludeNodes,
                           &o->ExcludeExitNodes, &o->ExcludeExitNodesUnion_};
  routerset_t *saved[5];
  for (int i = 0; i < 5; ++i) {
    saved[i] = *slots[i];
    *slots[i] = routerset_new();
    ASSERT_EQ(routerset_parse(*slots[i], "{de}", "TestNodes"), 0);
  }
  dirgen::NsLayout layout;
  layout.entries = dirgen::relays(2);  // at 10.0.0.x: "de"
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  // Installed as the current consensus by hand, so `ns` is not freed by this test directly;
  // networkstatus_free_all at the end takes care of it.
  current_ns_consensus = ns;
  nodelist_set_consensus(ns);
  const node_t *node = node_get_by_id(layout.entries[1].identity.data());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->country, -1);
  for (routerset_t **slot : slots)
    EXPECT_EQ(routerset_contains_node(*slot, node), 0);

  geoip_set_provider(&kFakeGeoip);
  refresh_all_country_info();
  // Read through the pointer taken before the refresh, which shows that the node is updated in
  // place and not replaced.
  EXPECT_EQ(node->country, 0);
  for (routerset_t **slot : slots)
    EXPECT_EQ(routerset_contains_node(*slot, node), 2);

  // Unset options are passed over.
  for (int i = 0; i < 5; ++i) {
    // The sets made by this test are freed before the saved pointers go back, and the options stay
    // null in between so that the refresh meets unset ones.
    routerset_free(*slots[i]);
    *slots[i] = nullptr;
  }
  refresh_all_country_info();
  for (int i = 0; i < 5; ++i)
    *slots[i] = saved[i];
  nodelist_free_all();
  networkstatus_free_all();
  o->UseMicrodescriptors = saved_md;
}

}  // namespace
