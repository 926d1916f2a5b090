/*
 * Parses configuration text whose %include lines name files or directories in a temporary
 * directory, and compares the resulting linked list with the expected key and value pairs. The
 * tests also follow what travels beside that list: the include flag, the record of opened paths,
 * the command on each line and the logged reason for a failure. Lists returned by a successful
 * parse are owned by the test, which frees them after comparing.
 */
#include "lib/fs/conffile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/fs/fs_test_util.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines to_vector(const config_line_t *cl)
{
  Lines v;
  for (; cl; cl = cl->next)
    v.emplace_back(cl->key, cl->value);
  return v;
}

// Empties and frees the list while copying it: both the strings and the list itself belong to the
// caller once parsing is done.
std::vector<std::string> take_strings(smartlist_t *sl)
{
  std::vector<std::string> v;
  for (char *s : smartlist_range<char>(sl)) {
    v.push_back(s);
    zub_free(s);
  }
  smartlist_free(sl);
  return v;
}

}  // namespace

TEST(ConfigInclude, DirectoryInNameOrder)
{
  TempDir tmp;
  const std::string d = tmp.path("zubrc.d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  // Written before a.conf, so creation order cannot pass for name order.
  spit(d + "/b.conf", "B 2\n");
  spit(d + "/a.conf", "A 1\nA2 x\n");
  spit(d + "/.hidden", "Hidden 1\n");
  spit(d + "/empty.conf", "");
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
  // Includes do not descend: this line must not show up in the result, even though the directory
  // holding it is visited.
  spit(d + "/sub/c.conf", "C 3\n");

  const std::string text = "Before 0\n%include " + d + "\nAfter 9\n";
  config_line_t *lines = nullptr;
  smartlist_t *opened = smartlist_new();
  int has_include = 0;
  ASSERT_EQ(config_get_lines_include(text.c_str(), &lines, 0, &has_include, opened), 0);
  EXPECT_EQ(has_include, 1);
  EXPECT_EQ(to_vector(lines),
            (Lines{{"Before", "0"}, {"A", "1"}, {"A2", "x"}, {"B", "2"}, {"After", "9"}}));
  // The directory comes first, then its entries by name. The empty file and the subdirectory are
  // recorded although they add no lines; the hidden file is not recorded at all.
  EXPECT_EQ(take_strings(opened), (std::vector<std::string>{d, d + "/a.conf", d + "/b.conf",
                                                            d + "/empty.conf", d + "/sub"}));
  config_free_lines(lines);
}

TEST(ConfigInclude, NestedFilesKeepTheMode)
{
  TempDir tmp;
  const std::string inner = tmp.path("inner"), outer = tmp.path("outer");
  spit(inner, "+Port 2\n/Gone x\n");
  spit(outer, "Port 1\n%include " + inner + "\nLast 3\n");
  const std::string text = "%include " + outer;
  config_line_t *lines = nullptr;
  // The 1 turns on the + and / prefixes. It has to reach the inner file two levels down, where
  // "+Port 2" becomes an append to Port and "/Gone x" a clear whose value is dropped.
  ASSERT_EQ(config_get_lines_include(text.c_str(), &lines, 1, nullptr, nullptr), 0);
  EXPECT_EQ(to_vector(lines), (Lines{{"Port", "1"}, {"Port", "2"}, {"Gone", ""}, {"Last", "3"}}));
  EXPECT_EQ(lines->next->command, unsigned(CONFIG_LINE_APPEND));
  EXPECT_EQ(lines->next->next->command, unsigned(CONFIG_LINE_CLEAR));
  config_free_lines(lines);

  // Without includes, the line is only a line.
  ASSERT_EQ(config_get_lines(text.c_str(), &lines, 0), 0);
  EXPECT_EQ(to_vector(lines), (Lines{{"%include", outer}}));
  config_free_lines(lines);
}

TEST(ConfigInclude, EmptyMissingBrokenAndSelf)
{
  TempDir tmp;
  spit(tmp.path("empty"), "");
  config_line_t *lines = nullptr;
  // The empty file adds nothing and must not end the parse: the line after it is still read, even
  // without a final newline.
  const std::string empty = "%include " + tmp.path("empty") + "\nA 1";
  ASSERT_EQ(config_get_lines_include(empty.c_str(), &lines, 0, nullptr, nullptr), 0);
  EXPECT_EQ(to_vector(lines), (Lines{{"A", "1"}}));
  config_free_lines(lines);

  const std::string missing = tmp.path("missing");
  std::string log = logged_while([&] {
    EXPECT_EQ(config_get_lines_include(("A 1\n%include " + missing).c_str(), &lines, 0, nullptr,
                                       nullptr),
              -1);
  });
  // A failure hands back no partial list; "A 1", parsed before the bad include, is dropped as
  // well.
  EXPECT_EQ(lines, nullptr);
  EXPECT_NE(log.find("Error reading included configuration file or directory: \"" + missing + "\"."),
            std::string::npos)
      << log;

  // The first line is valid, so the error arises only after the included file has already produced
  // something.
  spit(tmp.path("broken"), "Good 1\nBad \"x\" y\n");
  log = logged_while([&] {
    EXPECT_EQ(config_get_lines_include(("%include " + tmp.path("broken")).c_str(), &lines, 0,
                                       nullptr, nullptr),
              -1);
  });
  EXPECT_NE(log.find("Error while parsing configuration: Excess data after quoted string"),
            std::string::npos)
      << log;

  const std::string self = tmp.path("self");
  // A file that includes itself is stopped by the nesting limit, so the error speaks of depth and
  // not of a cycle.
  spit(self, "%include " + self + "\n");
  log = logged_while([&] {
    EXPECT_EQ(config_get_lines_include(("%include " + self).c_str(), &lines, 0, nullptr, nullptr),
              -1);
  });
  EXPECT_NE(log.find("Error while parsing configuration: more than 31 nested %includes."),
            std::string::npos)
      << log;
  EXPECT_EQ(lines, nullptr);
}
