/*
 * Checks how lists of protocol versions such as "Link=1-5 Relay=2" are parsed, queried, compared
 * with what this build supports, merged from votes and implied by old version strings. Two helpers
 * wrap the smartlist and heap-string calls and hand back std::string, so most tests are tables of
 * input and expected text. Where a log line is expected, a LogCapture has to be alive before the
 * call that logs it.
 */
#include "core/or/protover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "support/log_capture.h"

namespace {

// The list re-encoded, or "NULL" when it does not parse.
std::string roundtrip(const char *s)
{
  // Going through both the parser and the encoder shows the normal form: "Link=007" comes back as
  // "Link=7" and "Link=3-3" as "Link=3".
  smartlist_t *lst = parse_protocol_list(s);
  if (!lst)
    return "NULL";
  char *enc = encode_protocol_list(lst);
  // Copied first, because the encoded string is heap memory owned here and freed on the next line.
  std::string out = enc;
  zub_free(enc);
  // The entries are freed one by one before the list, since smartlist_free releases the list but
  // not what it holds.
  SMARTLIST_FOREACH(lst, proto_entry_t *, e, proto_entry_free(e));
  smartlist_free(lst);
  return out;
}

TEST(ProtoverParse, Table)
{
  // 100 characters is the longest name accepted, 101 the shortest refused.
  const std::string name100(100, 'n'), name101(101, 'n');
  // Empty items after a first value are skipped, so "1,,3," gives 1,3, but a comma or space at the
  // start is an error. The highest version is 4294967294, one below the 32-bit maximum. An empty
  // input is a valid empty list, not "NULL".
  const struct {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"Link=1,,3,", "Link=1,3"},
      {"Link=", "Link="},
      {"Link=1-5 Relay=2", "Link=1-5 Relay=2"},
      {"Link=1  Relay=2", "Link=1 Relay=2"},
      {"Link=1 ", "Link=1"},
      {"Link=007", "Link=7"},
      {"Link=3-3", "Link=3"},
      {"Link=4294967294", "Link=4294967294"},
      {"Link=0-4294967294", "Link=0-4294967294"},
      {"x,y=1", "x,y=1"},
      {name100 + "=1", name100 + "=1"},
      {" Link=1", "NULL"},
      {"=1", "NULL"},
      {"Link", "NULL"},
      {"Link=3-1", "NULL"},
      {"Link=4294967295", "NULL"},
      {"Link=99999999999999999999", "NULL"},
      {"Link=1-", "NULL"},
      {"Link=-1", "NULL"},
      {"Link=1-2-3", "NULL"},
      {"Link=,1", "NULL"},
      {"Link=a", "NULL"},
      {"Link=+1", "NULL"},
      {"Link=1 Relay", "NULL"},
      {name101 + "=1", "NULL"},
  };
  LogCapture logs;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roundtrip(c.text.c_str()), c.expected);
  }
  EXPECT_TRUE(logs.contains("larger than 100d characters"));
  EXPECT_EQ(protover_contains_long_protocol_names((name101 + "=1").c_str()), 1);
  EXPECT_EQ(protover_contains_long_protocol_names((name100 + "=1").c_str()), 0);
}

TEST(ProtoverSupport, ListQueries)
{
  // Names are compared ignoring case when a list is queried.
  EXPECT_EQ(protocol_list_supports_protocol("link=3 Relay=1-2", PRT_LINK, 3), 1);
  // 2 lies between the listed versions without being listed, so it is not supported.
  EXPECT_EQ(protocol_list_supports_protocol("Link=1,3", PRT_LINK, 2), 0);
  EXPECT_EQ(protocol_list_supports_protocol("Link=1-4294967294", PRT_LINK, 4294967294u), 1);
  // A list that does not parse supports nothing.
  EXPECT_EQ(protocol_list_supports_protocol("garbage", PRT_LINK, 1), 0);
  // "Or later" asks for some listed version at or above the wanted one: 1,3 satisfies 3 but not 4,
  // while 5 alone satisfies 4.
  EXPECT_EQ(protocol_list_supports_protocol_or_later("LinkAuth=1,3", PRT_LINKAUTH, 3), 1);
  EXPECT_EQ(protocol_list_supports_protocol_or_later("LinkAuth=1,3", PRT_LINKAUTH, 4), 0);
  EXPECT_EQ(protocol_list_supports_protocol_or_later("LinkAuth=5", PRT_LINKAUTH, 4), 1);

  // These answers follow this build's own list, so a change to the supported versions has to be
  // made here and in the table of ProtoverAllSupported too.
  EXPECT_EQ(protover_is_supported_here(PRT_LINK, 5), 1);
  EXPECT_EQ(protover_is_supported_here(PRT_LINK, 6), 0);
  EXPECT_EQ(protover_is_supported_here(PRT_LINKAUTH, 2), 0);
  EXPECT_EQ(protover_is_supported_here(PRT_HSINTRO, 4), 1);

  EXPECT_STREQ(protocol_type_to_str(PRT_MICRODESC), "Microdesc");
  LogCapture logs;
  EXPECT_STREQ(protocol_type_to_str(protocol_type_t(10)), "UNKNOWN");
  EXPECT_STREQ(protocol_type_to_str(protocol_type_t(-1)), "UNKNOWN");
  // Two lookups out of range leave a single report: it is logged once, not per call.
  EXPECT_EQ(logs.count("should not have been reached"), 1);
}

TEST(ProtoverAllSupported, Table)
{
  // The missing text keeps just the unsupported versions: with Link 1-5 supported, "Link=0-7"
  // leaves "Link=0,6-7". Names must match in case here, unlike in the list queries, and a name
  // with no versions asks for nothing. In the last row the unknown name comes after the known
  // ones.
  const struct {
    const char *text;
    int expected;
    const char *missing;  // null when none is reported
  } cases[] = {
      {nullptr, 1, nullptr},
      {"", 1, nullptr},
      {"Link=1-5 LinkAuth=3", 1, nullptr},
      {"Link=1-6", 0, "Link=6"},
      {"Link=2-3 Wombat=1", 0, "Wombat=1"},
      {"Wombat=", 1, nullptr},
      {"link=1", 0, "link=1"},
      {"Link=0", 0, "Link=0"},
      {"Link=0-7", 0, "Link=0,6-7"},
      {"LinkAuth=1-4", 0, "LinkAuth=2,4"},
      {"Link=6,7", 0, "Link=6,7"},
      {"Link=1-4294967294", 0, "Link=6-4294967294"},
      {"Wombat=1 Link=7 Cons=3", 0, "Link=7 Cons=3 Wombat=1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // A marker that is neither null nor a real pointer, so the null check below proves that the
    // call wrote its output.
    char *missing = reinterpret_cast<char *>(1);
    EXPECT_EQ(protover_all_supported(c.text, &missing), c.expected);
    if (c.missing) {
      EXPECT_STREQ(missing, c.missing);
    } else {
      EXPECT_EQ(missing, nullptr);
    }
    zub_free(missing);
    // The output pointer is optional and does not change the answer.
    EXPECT_EQ(protover_all_supported(c.text, nullptr), c.expected);
  }
  EXPECT_EQ(protover_all_supported(protover_get_supported_protocols(), nullptr), 1);

  LogCapture logs;
  char *missing = nullptr;
  // A list that does not parse counts as supported, with a warning and nothing reported missing.
  EXPECT_EQ(protover_all_supported("Link=x", &missing), 1);
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(logs.contains("Received an unparseable protocol list \"Link=x\" from the consensus"));
}

// The list only borrows the votes, hence the const_cast and no free of its elements; the returned
// string is owned and freed here.
std::string vote(std::vector<const char *> votes, int threshold)
{
  smartlist_t *sl = smartlist_new();
  for (const char *v : votes)
    smartlist_add(sl, const_cast<char *>(v));
  char *r = protover_compute_vote(sl, threshold);
  std::string out = r;
  zub_free(r);
  smartlist_free(sl);
  return out;
}

TEST(ProtoverVote, Thresholds)
{
  // No votes give an empty string, not null, which vote() relies on when it builds its
  // std::string.
  EXPECT_EQ(vote({}, 1), "");
  // Versions 1 to 4 have 1, 2, 3 and 1 votes, so threshold 2 keeps 2-3, threshold 3 keeps 3 and
  // threshold 4 keeps nothing.
  EXPECT_EQ(vote({"Link=1-3", "Link=2-4", "Link=3"}, 2), "Link=2-3");
  EXPECT_EQ(vote({"Link=1-3", "Link=2-4", "Link=3"}, 3), "Link=3");
  EXPECT_EQ(vote({"Link=1-3", "Link=2-4", "Link=3"}, 4), "");
  // A vote repeating a version counts it once.
  EXPECT_EQ(vote({"Link=1,1,1-2", "Relay=1"}, 2), "");
  EXPECT_EQ(vote({"Link=1,3,5 Relay=2", "Link=2,4"}, 1), "Link=1-5 Relay=2");
  // Names sort bytewise.
  EXPECT_EQ(vote({"a=1 B=1 Link=1"}, 1), "B=1 Link=1 a=1");

  LogCapture logs;
  // The unparseable vote is skipped and the threshold stays 2, which version 2 reaches with the
  // two votes left.
  EXPECT_EQ(vote({"Link=1-3", "nonsense", "Link=2"}, 2), "Link=2");
  EXPECT_TRUE(logs.contains("I failed with parsing a protocol list from an authority"));
}

// The limit is 65536 versions in one vote, summed over its protocols: 65000 + 536 passes, 65000 +
// 537 drops that whole vote while the others still count.
TEST(ProtoverVote, ExpansionLimit)
{
  LogCapture logs;
  EXPECT_EQ(vote({"Link=1-65536"}, 1), "Link=1-65536");
  EXPECT_EQ(vote({"Link=1-65000 Relay=1-536"}, 1), "Link=1-65000 Relay=1-536");
  EXPECT_FALSE(logs.contains("too many protocols"));
  EXPECT_EQ(vote({"Link=1-65537"}, 1), "");
  EXPECT_EQ(vote({"Link=1-65000 Relay=1-537", "Cons=1"}, 1), "Cons=1");
  // Counted from the ranges before any expansion.
  EXPECT_EQ(vote({"Link=0-4294967294", "Relay=1"}, 1), "Relay=1");
  // One message for each of the three votes over the limit.
  EXPECT_EQ(logs.count("too many protocols"), 3);
}

TEST(ProtoverOldVersions, ImpliedLists)
{
  const char *row2 = "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1-2 Link=1-4 "
                     "LinkAuth=1 Microdesc=1-2 Relay=1-2";
  const char *row3 = "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 "
                     "LinkAuth=1 Microdesc=1-2 Relay=1-2";
  const char *row4 = "Cons=1 Desc=1 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 LinkAuth=1 "
                     "Microdesc=1 Relay=1-2";
  const struct {
    const char *platform, *expected;
  } cases[] = {
      {"Zub 0.2.9.3-alpha", ""}, {"Zub 0.3.0.1", ""},     {"Zub 0.2.9.2-alpha", row2},
      {"Zub 0.2.9.1-alpha", row2}, {"Zub 0.2.9.0", row3}, {"Zub 0.2.7.5", row3},
      {"Zub 0.2.7.4", row4},     {"Zub 0.2.4.19", row4},  {"Zub 0.2.4.18", ""},
      {nullptr, ""},             {"Other 0.1.0", ""},     {"Zub junk", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.platform ? c.platform : "(null)");
    EXPECT_STREQ(protover_compute_for_old_zub(c.platform), c.expected);
  }
}

}  // namespace
