// The guardfraction file and the RecommendedPackages check.
#include <gtest/gtest.h>

#include <string>

#include "dirauth_test_util.h"
#include "feature/dirauth/guardfraction.h"
#include "feature/dirauth/guardfraction_internal.h"
#include "feature/dirauth/recommend_pkg.h"
#include "lib/encoding/time_fmt.h"
#include "support/log_capture.h"

namespace {

constexpr time_t T0 = 1600000000;

std::string iso(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

std::string guard(uint8_t id, const std::string &rest)
{
  return "guard-seen " + identity_hex(id) + rest + "\n";
}

struct GuardfractionCase {
  const char *name;
  std::string text;
  int result;            // lines read, or -1
  int applied;           // entries of the vote given a fraction
  const char *message;   // logged, or null
};

TEST(Guardfraction, FilesAreReadAndAppliedLineByLine)
{
  FakeClock clock(T0);
  const std::string head = "guardfraction-file-version 1\nwritten-at " + iso(T0 - 60) +
                           "\nn-inputs 10 2\n";
  const GuardfractionCase cases[] = {
      {"a good file", head + guard(0xAA, " 50 3") + guard(0xBB, " 100 7") +
       guard(0xCC, " 0 1"), 3, 2,
       "Successfully parsed guardfraction file with 10 consensuses over 2 days. Parsed 3 nodes "
       "and applied 2 of them."},
      {"no written-at line", "guardfraction-file-version 1\n" + guard(0xAA, " 50 3"), 1, 1,
       nullptr},
      {"a percentage over 100", head + guard(0xAA, " 101 3") + guard(0xBB, " 5 1"), 1, 1,
       "Guardfraction:4: wrong percentage '\"101\"'"},
      {"a bad digest", head + "guard-seen ABCDEF 50 3\n", 0, 0, "Guardfraction:4: bad digest"},
      {"a guard line of two fields", head + "guard-seen " + identity_hex(0xAA) + " 50\n", 0, 0,
       "Guardfraction:4: bad line"},
      {"an inputs line of one field", "n-inputs 10\n" + guard(0xAA, " 1 1"), 1, 1,
       "Guardfraction:1: incomplete line"},
      {"unparseable consensus count", "n-inputs x 2\n", 0, 0, "unparseable consensus '\"x\"'"},
      {"unparseable day count", "n-inputs 2 -1\n", 0, 0, "unparseable days '\"-1\"'"},
      {"an unknown keyword", "guard-maybe x\n" + guard(0xAA, " 1 1"), 1, 1,
       "Unknown guardfraction line 1 (\"guard-maybe\" \"x\")"},
      {"version 2", "guardfraction-file-version 2\n" + guard(0xAA, " 1 1"), -1, 0,
       "Got unknown guardfraction version 2."},
      {"an unreadable version", "guardfraction-file-version one\n", -1, 0,
       "Got unknown guardfraction version 0."},
      {"a bad date", "written-at yesterday\n" + guard(0xAA, " 1 1"), -1, 0,
       "Guardfraction:1: Bad date '\"yesterday\"'. Ignoring"},
      {"written more than a week ago", "written-at " + iso(T0 - MAX_GUARDFRACTION_FILE_AGE - 1) +
       "\n", -1, 0, "Guardfraction:1: was written very long ago"},
      {"written exactly a week ago", "written-at " + iso(T0 - MAX_GUARDFRACTION_FILE_AGE) +
       "\n", 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      VoteEntries votes({0xBB, 0xAA});
      LogCapture log;
      EXPECT_EQ(dirserv_read_guardfraction_file_from_str(c.text.c_str(), votes.list()), c.result);
      if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << c.message;
      }
      int applied = 0;
      SMARTLIST_FOREACH(votes.list(), vote_routerstatus_t *, vrs,
                        applied += vrs->status.has_guardfraction);
      EXPECT_EQ(applied, c.applied);
    }
    // Without a vote the same lines are read and nothing is applied.
    LogCapture log;
    EXPECT_EQ(dirserv_read_guardfraction_file_from_str(c.text.c_str(), nullptr), c.result);
    if (c.result >= 0) {
      EXPECT_TRUE(log.contains("and applied 0 of them (no routerstatus provided)."));
    }
  }
}

TEST(Guardfraction, PercentagesLandOnTheirEntries)
{
  FakeClock clock(T0);
  VoteEntries votes({0xBB, 0xAA});
  const std::string text = guard(0xAA, " 50 3") + guard(0xBB, "  100   7 extra");
  ASSERT_EQ(dirserv_read_guardfraction_file_from_str(text.c_str(), votes.list()), 2);
  EXPECT_EQ(votes.get(0xAA)->status.guardfraction_percentage, 50u);
  EXPECT_EQ(votes.get(0xBB)->status.guardfraction_percentage, 100u);
}

TEST(Guardfraction, AnUnreadableFileFails)
{
  FakeClock clock(T0);
  TempDir dir;
  const std::string good = write_file(dir, "gf", guard(0xAA, " 50 3"));
  EXPECT_EQ(dirserv_read_guardfraction_file(good.c_str(), nullptr), 1);
  for (const std::string &path : {dir.path("missing"), dir.root()}) {
    LogCapture log;
    EXPECT_EQ(dirserv_read_guardfraction_file(path.c_str(), nullptr), -1);
    EXPECT_TRUE(log.contains("Cannot open guardfraction file '" + path + "'. Failing."));
  }
}

TEST(RecommendedPackages, LinesAreCheckedWordByWord)
{
  const struct {
    const char *line;
    int valid;
  } cases[] = {
      {"zub 0.2.5.16 https://example.com/zub sha256=abcd", 1},
      {"zub 1 https://x sha1=ab sha256=cd", 1},
      {"zub 1 https://x sha256=abcd ", 0},   // ends in a space
      {"zub 1 https://x =abcd", 0},          // no type
      {"zub 1 https://x sha256=", 0},        // no value
      {"zub 1 https://x sha256=ab=cd", 0},   // a second "="
      {"zub 1 https://x sha256", 0},         // no "="
      {"zub 1 https://x sha1=ab  sha2=cd", 0},  // an empty entry
      {"zub 1 https://x", 0},                // no entries
      {"zub 1 https://x ", 0},
      {" zub 1 https://x sha1=ab", 0},       // an empty name
      {"zub  1 https://x sha1=ab", 0},       // an empty version
      {"zub 1  sha1=ab", 0},                 // an empty URL
      {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(validate_recommended_package_line(c.line), c.valid) << '"' << c.line << '"';
}

}  // namespace
