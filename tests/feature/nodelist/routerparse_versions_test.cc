/*
 * Drives the version code through tables: parsing version strings and platform lines, ordering
 * versions, judging a version against a recommended list, sorting lists and deriving protocol
 * support flags. Later tables build on earlier rules, since cutoffs, recommendations and sorting
 * depend on the parse and ordering pinned down first. Apart from the lists that are sorted in
 * place, the cases keep no state between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "support/log_capture.h"

namespace {

// One parse and its expected fields. Rows for failing inputs give just the text and -1; the
// remaining members are then zero and are not looked at.
struct ParseCase {
  const char *text;
  int ok;  // 0 parses, -1 fails
  int major, minor, micro, status, patchlevel;
  const char *tag;
  int svn;
  // Length in bytes, so half the number of hex digits: "abcd" gives 2 and a full 40-digit id gives
  // 20.
  int git_len;
};

// Pins the accepted grammar. Major and minor are required, and micro and patchlevel default to 0.
// The "Zub " prefix is optional in any letter case. An overlong tag is cut rather than refused,
// but numbers must fit an int, so 2147483647 passes and 2147483648 fails. A git id needs a closing
// parenthesis and a nonzero, even number of hex digits, at most 40; the revision form "(r1234" is
// accepted unclosed.
TEST(VersionParse, Table)
{
  const ParseCase cases[] = {
      {"0.3.0.8", 0, 0, 3, 0, VER_RELEASE, 8, "", 0, 0},
      {"0.2.9.3-alpha", 0, 0, 2, 9, VER_RELEASE, 3, "alpha", 0, 0},
      {"Zub 0.2.9.3-alpha", 0, 0, 2, 9, VER_RELEASE, 3, "alpha", 0, 0},
      {"zUB 1.2.3", 0, 1, 2, 3, VER_RELEASE, 0, "", 0, 0},
      {"1.2", 0, 1, 2, 0, VER_RELEASE, 0, "", 0, 0},
      {"1.2-dev", 0, 1, 2, 0, VER_RELEASE, 0, "dev", 0, 0},
      {"0.1.2pre3", 0, 0, 1, 2, VER_PRE, 3, "", 0, 0},
      {"0.1.2rc4-x", 0, 0, 1, 2, VER_RC, 4, "x", 0, 0},
      {"0.1.2-alpha-dev", 0, 0, 1, 2, VER_RELEASE, 0, "alpha-dev", 0, 0},
      {"0.1.2.3.4", 0, 0, 1, 2, VER_RELEASE, 3, "4", 0, 0},
      {"0.1.2-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0, 1, 2, VER_RELEASE, 0,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0},
      {"0.1.2.3 (r1234", 0, 0, 1, 2, VER_RELEASE, 3, "", 1234, 0},
      {"0.1.2.3-dev (r-5)", 0, 0, 1, 2, VER_RELEASE, 3, "dev", -5, 0},
      {"2147483647.0", 0, 2147483647, 0, 0, VER_RELEASE, 0, "", 0, 0},
      {"0.1.2.3 (git-0123456789abcdef0123456789abcdef01234567)", 0, 0, 1, 2, VER_RELEASE, 3, "",
       0, 20},
      {"0.1.2.3 (git-abcd) trailing words", 0, 0, 1, 2, VER_RELEASE, 3, "", 0, 2},
      // Failures.
      {"", -1},
      {"1", -1},
      {"1.", -1},
      {"1.2.", -1},
      {"1.2.x", -1},
      {"1.x", -1},
      {"a.b", -1},
      {"1.2 foo", -1},
      {"0.1.2x", -1},
      {"0.1.2pre", -1},
      {"2147483648.1", -1},
      {"0.1.2.3 (r99999999999)", -1},
      {"0.1.2.3 (rxyz)", -1},
      {"0.1.2.3 (git-0123456789abcdef0123456789abcdef012345678)", -1},
      {"0.1.2.3 (git-)", -1},
      {"0.1.2.3 (git-abc)", -1},
      {"0.1.2.3 (git-zz)", -1},
      {"0.1.2.3 (git-abcd", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Left uninitialized, so the fields compared below, defaults included, have to be written by
    // the parser.
    zub_version_t v;
    ASSERT_EQ(zub_version_parse(c.text, &v), c.ok);
    // `ok` holds the return code, so a nonzero value means an expected failure with no fields to
    // compare.
    if (c.ok)
      continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.micro, c.micro);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.patchlevel, c.patchlevel);
    EXPECT_STREQ(v.status_tag, c.tag);
    EXPECT_EQ(v.svn_revision, c.svn);
    EXPECT_EQ(v.git_tag_len, c.git_len);
  }
  zub_version_t v;
  ASSERT_EQ(zub_version_parse("0.1.2.3 (git-0123456789abcdef0123456789abcdef01234567)", &v), 0);
  // The id is binary and has no terminator, so it is compared by length.
  EXPECT_EQ(0, memcmp(v.git_tag,
                      "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23"
                      "\x45\x67",
                      20));
}

// Parses both strings and reduces the comparison to -1, 0 or 1, since only the sign of the result
// is compared in the table.
int cmp(const char *a, const char *b)
{
  zub_version_t va, vb;
  EXPECT_EQ(zub_version_parse(a, &va), 0) << a;
  EXPECT_EQ(zub_version_parse(b, &vb), 0) << b;
  int r = zub_version_compare(&va, &vb);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Numbers are compared as numbers, so 0.1.10 is above 0.1.9. Then a release beats rc and rc beats
// pre whatever the patchlevel: rc4 is above pre5. Tag, revision and git id break the remaining
// ties, and a two-byte id such as 0001 beats the one-byte ff.
TEST(VersionCompare, Table)
{
  const struct {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"0.2.9.3-alpha", "0.2.9.3", 1},  // the empty tag sorts first
      {"0.1.2", "0.1.2rc4", 1},
      {"0.1.2rc4", "0.1.2pre5", 1},
      {"0.1.2", "0.1.2pre5", 1},
      {"0.1.10", "0.1.9", 1},
      {"1.0.0", "0.9.9.9", 1},
      {"0.1.2.3", "0.1.2.3", 0},
      {"0.1.2.3-alpha", "0.1.2.3-beta", -1},
      {"0.1.2.3 (r5)", "0.1.2.3 (r6)", -1},
      {"0.1.2.3 (git-00)", "0.1.2.3 (git-01)", -1},
      {"0.1.2.3 (git-0001)", "0.1.2.3 (git-ff)", 1},  // longer tag first by length
      {"2147483647.0", "0.0", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(cmp(c.a, c.b), c.expected);
    // The swapped call must give the opposite sign, which sorting needs for a consistent order.
    EXPECT_EQ(cmp(c.b, c.a), -c.expected);
  }
}

// The platform parser returns 1 for a parsed version, 0 when the line names other software and -1
// when the version is malformed. Its prefix is case-sensitive, unlike that of zub_version_parse,
// so "zub 1.2.3" yields 0. Strict mode also refuses a negative revision.
TEST(VersionPlatform, ParseAndCutoff)
{
  const struct {
    const char *platform;
    int strict;
    int expected;
    int major, minor, micro, patch, svn;
  } cases[] = {
      {"Zub 0.2.9.3-alpha on Linux", 0, 1, 0, 2, 9, 3, 0},
      {"Zub   0.2.9.3 (r77) on Linux", 0, 1, 0, 2, 9, 3, 77},
      {"Other 1.2.3", 0, 0},
      {"zub 1.2.3", 0, 0},
      {"Zub ", 0, -1},
      {"Zub garbage", 0, -1},
      {"Zub 0.1.2.3 (r-1)", 0, 1, 0, 1, 2, 3, -1},
      {"Zub 0.1.2.3 (r-1)", 1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.platform);
    zub_version_t v;
    ASSERT_EQ(zub_version_parse_platform(c.platform, &v, c.strict), c.expected);
    if (c.expected != 1)
      continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.micro, c.micro);
    EXPECT_EQ(v.patchlevel, c.patch);
    EXPECT_EQ(v.svn_revision, c.svn);
  }
  // A version word of 127 bytes is refused before parsing; 126 is tried.
  zub_version_t v;
  std::string tag(126 - 8, 'a');
  EXPECT_EQ(zub_version_parse_platform(("Zub 0.1.2.3-" + tag).c_str(), &v, 0), 1);
  EXPECT_EQ(zub_version_parse_platform(("Zub 0.1.2.3-" + tag + "a").c_str(), &v, 0), -1);

  // Other software and unreadable Zub versions count as new enough, whereas an unreadable cutoff
  // gives 0.
  const struct {
    const char *platform, *cutoff;
    int expected;
  } cutoffs[] = {
      {"Zub 0.3.0.8 on Linux", "0.3.0.8", 1},
      {"Zub 0.3.0.7 on Linux", "0.3.0.8", 0},
      {"Zub 0.3.1.1-alpha", "0.3.0.8", 1},
      {"Other 0.0.1", "9.9.9", 1},
      {"Zub nonsense", "9.9.9", 1},
      {"Zub 9.9.9", "not a version", 0},
  };
  for (const auto &c : cutoffs) {
    SCOPED_TRACE(std::string(c.platform) + " / " + c.cutoff);
    EXPECT_EQ(zub_version_as_new_as(c.platform, c.cutoff), c.expected);
  }
}

TEST(VersionObsolete, Table)
{
  const struct {
    const char *mine, *list;
    version_status_t expected;
  } cases[] = {
      {"0.3.0.8", "", VS_EMPTY},
      {"0.3.0.8", "0.3.0.7, 0.3.0.8", VS_RECOMMENDED},
      {"0.3.0.8", "Zub 0.3.0.8", VS_RECOMMENDED},
      {"0.3.0.8", "0.3.1.1,0.4.0.1", VS_OLD},
      {"0.3.0.8", "0.2.9.1, 0.1.0.0", VS_NEW},
      {"0.3.0.8", "0.3.0.7,0.4.0.1", VS_NEW_IN_SERIES},
      {"0.3.0.8", "0.3.0.9,0.2.0.1", VS_UNRECOMMENDED},
      {"0.3.0.8", "junk, more junk", VS_UNRECOMMENDED},
      {"0.3.0.8", "junk, 0.3.0.9", VS_OLD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(zub_version_is_obsolete(c.mine, c.list), c.expected);
  }
}

TEST(VersionSort, ParseableFirstThenText)
{
  smartlist_t *sl = smartlist_new();
  for (const char *s : {"0.2.1", "foo", "0.1.9", "bar", "0.2.1", "0.1.10"})
    smartlist_add_strdup(sl, s);
  sort_version_list(sl, 0);
  char *joined = smartlist_join_strings(sl, " ", 0, nullptr);
  EXPECT_STREQ(joined, "0.1.9 0.1.10 0.2.1 0.2.1 bar foo");
  zub_free(joined);
  // The second argument 1 drops duplicates, so one 0.2.1 remains; the call before it passed 0 and
  // kept both.
  sort_version_list(sl, 1);
  joined = smartlist_join_strings(sl, " ", 0, nullptr);
  EXPECT_STREQ(joined, "0.1.9 0.1.10 0.2.1 bar foo");
  zub_free(joined);
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

TEST(ProtoverSummary, FlagsWithAndWithoutPlatform)
{
  const struct {
    const char *protocols, *platform;
    unsigned known, extend2, lh_compat, lh_any, hs_intro, v3_hsdir, v3_rend;
  } cases[] = {
      {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"Relay=1-2 LinkAuth=1,3 HSIntro=3-4 HSDir=1-2 HSRend=1-2", nullptr, 1, 1, 1, 1, 1, 1, 1},
      {"Relay=1 LinkAuth=4", nullptr, 1, 0, 0, 1, 0, 0, 0},
      {"not a list", nullptr, 1, 0, 0, 0, 0, 0, 0},
      {nullptr, "Zub 0.2.4.8-alpha", 1, 1, 0, 0, 0, 0, 0},
      {nullptr, "Zub 0.2.4.7", 1, 0, 0, 0, 0, 0, 0},
      {nullptr, "Other 1.0", 0, 0, 0, 0, 0, 0, 0},
      {"HSDir=2", "Zub 0.3.0.7", 1, 0, 0, 0, 0, 0, 0},
      {"HSDir=2", "Zub 0.3.0.8", 1, 0, 0, 0, 0, 1, 0},
      {"HSDir=2", "Other 0.1", 1, 0, 0, 0, 0, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.protocols ? c.protocols : "(null)") + " / " +
                 (c.platform ? c.platform : "(null)"));
    protover_summary_flags_t f;
    // Starts with each flag set, so a flag expected to be 0 passes only if the function clears it.
    memset(&f, 0xff, sizeof(f));
    summarize_protover_flags(&f, c.protocols, c.platform);
    EXPECT_EQ(f.protocols_known, c.known);
    EXPECT_EQ(f.supports_extend2_cells, c.extend2);
    EXPECT_EQ(f.supports_ed25519_link_handshake_compat, c.lh_compat);
    EXPECT_EQ(f.supports_ed25519_link_handshake_any, c.lh_any);
    EXPECT_EQ(f.supports_ed25519_hs_intro, c.hs_intro);
    EXPECT_EQ(f.supports_v3_hsdir, c.v3_hsdir);
    EXPECT_EQ(f.supports_v3_rendezvous_point, c.v3_rend);
  }
  // Our own release line numbers below 0.3.0.8: the version we run keeps
  // the current directory protocol, an older release of another line not.
  const std::string ours = std::string("Zub ") + get_short_version() + " on Linux";
  for (const auto &[platform, v3_hsdir] :
       std::vector<std::pair<std::string, unsigned>>{{ours, 1}, {"Zub 0.0.9", 0}}) {
    SCOPED_TRACE(platform);
    protover_summary_flags_t f;
    summarize_protover_flags(&f, "HSDir=2", platform.c_str());
    EXPECT_EQ(f.supports_v3_hsdir, v3_hsdir);
  }
}

}  // namespace
