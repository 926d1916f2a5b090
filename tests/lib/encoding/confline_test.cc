/*
 * Feeds configuration text to the line parser and compares the linked list it builds, copied into
 * a vector, with the expected keys, values and commands. Log messages are captured along the way,
 * since the reason for a parse error is reported there. Other tests step through text entry by
 * entry, edit and compare lists, and expand includes through a handler that calls the parser again
 * one level deeper. The lists belong to the tests, which free them.
 */
#include "lib/encoding/confline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log/log.h"
#include "support/log_capture.h"

namespace {

// Holds copies of one list entry's strings, so it does not depend on the list. The default command
// lets the tables leave it out for ordinary lines.
struct Line {
  std::string key, value;
  unsigned command = CONFIG_LINE_NORMAL;
  bool operator==(const Line &o) const
  {
    return key == o.key && value == o.value && command == o.command;
  }
};

std::ostream &operator<<(std::ostream &os, const Line &l)
{
  return os << "{" << l.key << "|" << l.value << "|" << l.command << "}";
}

std::vector<Line> to_vector(const config_line_t *cl)
{
  std::vector<Line> v;
  for (; cl; cl = cl->next)
    v.push_back({cl->key, cl->value, cl->command});
  return v;
}

}  // namespace

TEST(ConfigLines, ParseTable)
{
  struct Case {
    const char *text;
    int extended;
    std::vector<Line> lines;
    const char *error;  // null when the text parses
  };
  // One bad line discards the whole text: Good 1 before an error yields no list. A backslash at
  // the end of a line joins it to the next with the blanks of both kept, and a comment line in
  // between drops out. In quotes \x41 and \101 both mean A, while \400 is octal for 256 and does
  // not fit a byte.
  const Case cases[] = {
      {"", 0, {}, nullptr},
      {"# only a comment\n\n   \n\t# another", 0, {}, nullptr},
      {"A 1\nB 2\n", 0, {{"A", "1"}, {"B", "2"}}, nullptr},
      {"A 1\r\nB 2\r\n", 0, {{"A", "1"}, {"B", "2"}}, nullptr},
      {"  Key   value with  inner   \n", 0, {{"Key", "value with  inner"}}, nullptr},
      {"A\tb", 0, {{"A", "b"}}, nullptr},
      {"Key\n", 0, {{"Key", ""}}, nullptr},
      {"Key value # comment\nNext", 0, {{"Key", "value"}, {"Next", ""}}, nullptr},
      {"K#c\nL v", 0, {{"K", ""}, {"L", "v"}}, nullptr},
      {"A\"b c", 0, {{"A\"b", "c"}}, nullptr},
      // Quoted values.
      {"A \"quoted value\"\r\nB 2", 0, {{"A", "quoted value"}, {"B", "2"}}, nullptr},
      {"A \"a#b\"  # comment\nB", 0, {{"A", "a#b"}, {"B", ""}}, nullptr},
      {"A \"e\\n\\t\\x41\\101\\\\\\\"\\'\"", 0, {{"A", "e\n\tAA\\\"'"}}, nullptr},
      {"A \"x\" trailing", 0, {}, "Excess data after quoted string"},
      {"A \"x\"\rB", 0, {}, "Excess data after quoted string"},
      {"A \"\\q\"", 0, {}, "Invalid escape sequence in quoted string"},
      {"A \"\\400\"", 0, {}, "Invalid escape sequence in quoted string"},
      {"A \"open\nB 2", 0, {}, "Invalid escape sequence in quoted string"},
      {"Good 1\nA \"x\" y\n", 0, {}, "Excess data after quoted string"},
      // Continuations.
      {"A one\\\ntwo\nB 3", 0, {{"A", "onetwo"}, {"B", "3"}}, nullptr},
      {"A one \\\n# dropped\n two\nB 3", 0, {{"A", "one  two"}, {"B", "3"}}, nullptr},
      {"A x\\\n y\\\n z", 0, {{"A", "x y z"}}, nullptr},
      {"A\\\nvalue", 0, {{"A", "value"}}, nullptr},
      // Extended mode prefixes.
      {"+A 1\n/B 2\nC 3", 1,
       {{"A", "1", CONFIG_LINE_APPEND}, {"B", "", CONFIG_LINE_CLEAR}, {"C", "3"}}, nullptr},
      {"+A 1\n/B 2", 0, {{"+A", "1"}, {"/B", "2"}}, nullptr},
      // Without an include handler "%include" is an ordinary line.
      {"%include /etc/x", 0, {{"%include", "/etc/x"}}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A bogus non-null pointer: finding null after a failure then proves that the parser set it.
    config_line_t *lines = reinterpret_cast<config_line_t *>(1);
    LogCapture log(LOG_NOTICE);
    const int r = config_get_lines(c.text, &lines, c.extended);
    if (c.error) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(lines, nullptr);
      ASSERT_EQ(log.messages().size(), 1u);
      EXPECT_EQ(log.messages()[0].severity, LOG_WARN);
      EXPECT_EQ(log.messages()[0].domain & LD_CONFIG, LD_CONFIG);
      EXPECT_TRUE(log.contains(std::string("Error while parsing configuration: ") + c.error))
          << log.messages()[0].msg;
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(to_vector(lines), c.lines);
      EXPECT_TRUE(log.messages().empty());
    }
    config_free_lines(lines);
  }
}

TEST(ConfigLines, OneLineAtATime)
{
  const char *text = "A 1 # c\n\n  B \"2\"\n# tail\n  ";
  char *k, *v;
  const char *err = nullptr;
  // The result points at the next entry, past the comment and the blank lines. Key and value are
  // separate strings that the caller has to free.
  const char *next = parse_config_line_from_str_verbose(text, &k, &v, &err);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(k, "A");
  EXPECT_STREQ(v, "1");
  EXPECT_EQ(*next, 'B');
  zub_free(k);
  zub_free(v);
  next = parse_config_line_from_str_verbose(next, &k, &v, &err);
  EXPECT_STREQ(k, "B");
  EXPECT_STREQ(v, "2");
  zub_free(k);
  zub_free(v);
  // Just a comment and blanks are left, so the parser returns the end of the text and sets both
  // strings to null. That is not an error, which would return null.
  const char *end = parse_config_line_from_str_verbose(next, &k, &v, &err);
  EXPECT_EQ(end, text + strlen(text));
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(parse_config_line_from_str_verbose("A \"b\" c", &k, &v, &err), nullptr);
  EXPECT_STREQ(err, "Excess data after quoted string");
  EXPECT_EQ(parse_config_line_from_str_verbose("A \"b", &k, &v, nullptr), nullptr);
}

TEST(ConfigLines, ListOperations)
{
  config_line_t *a = nullptr;
  config_line_append(&a, "Port", "80");
  config_line_append(&a, "port", "81");
  config_line_prepend(&a, "Name", "x");
  config_line_append(&a, "PortOther", "82");
  EXPECT_EQ(to_vector(a), (std::vector<Line>{{"Name", "x"}, {"Port", "80"}, {"port", "81"},
                                             {"PortOther", "82"}}));
  // Lookup minds case, so port finds 81 and PORT finds nothing; counting ignores it and finds
  // both.
  EXPECT_STREQ(config_line_find(a, "port")->value, "81");
  EXPECT_EQ(config_line_find(a, "PORT"), nullptr);
  EXPECT_EQ(config_count_key(a, "PORT"), 2);
  EXPECT_EQ(config_count_key(a, "Missing"), 0);

  config_line_t *b = config_lines_dup(a);
  EXPECT_EQ(to_vector(b), to_vector(a));
  EXPECT_TRUE(config_lines_eq(a, b));
  // The list owns its strings, so the old key is freed and the new one allocated for
  // config_free_lines to release.
  zub_free(b->key);
  b->key = zub_strdup("NAME");
  EXPECT_TRUE(config_lines_eq(a, b));  // keys ignore case
  zub_free(b->value);
  b->value = zub_strdup("X");
  EXPECT_FALSE(config_lines_eq(a, b));  // values do not
  config_free_lines(b);

  config_line_t *prefix = nullptr;
  config_line_append(&prefix, "Name", "x");
  // A list that is only the beginning of the other is unequal, whichever of the two comes first.
  EXPECT_FALSE(config_lines_eq(a, prefix));
  EXPECT_FALSE(config_lines_eq(prefix, a));
  EXPECT_TRUE(config_lines_eq(nullptr, nullptr));
  config_free_lines(prefix);
  EXPECT_EQ(prefix, nullptr);

  // Marks the Port entry, yet the filtered copy is expected to carry the normal command. The
  // filter keeps keys that begin with the given text in either case, so PortOther stays and Name
  // goes.
  a->next->command = CONFIG_LINE_APPEND;
  config_line_t *f = config_lines_dup_and_filter(a, "PORT");
  EXPECT_EQ(to_vector(f), (std::vector<Line>{{"Port", "80"}, {"port", "81"}, {"PortOther", "82"}}));
  config_free_lines(f);
  config_free_lines(a);
  EXPECT_DEATH(config_line_append(nullptr, "k", "v"), "lst");
}

namespace {

// An include handler that serves one fixed line per call, recursing forever
// on the path "self", so the nesting limit is what stops it.
int fake_include(const char *path, int level, int extended, config_line_t **list_out,
                 config_line_t **last_out, smartlist_t *opened)
{
  const std::string p = path;
  if (p == "fail")
    return -1;
  if (p == "empty")
    return 0;
  const std::string text = p == "self" ? "%include self" : "From" + p + " v\nSecond w";
  // Passing level + 1 is what lets the nesting limit take effect, and passing the handler on lets
  // included text include more.
  return config_get_lines_aux(text.c_str(), list_out, extended, 1, nullptr, opened, level + 1,
                              last_out, fake_include);
}

}  // namespace

TEST(ConfigLines, IncludesAreSplicedInPlace)
{
  config_line_t *lines = nullptr, *last = nullptr;
  int has_include = -1;
  const char *text = "A 1\n%include X\nB 2\n%include empty\n%include Y\n";
  {
    LogCapture log(LOG_NOTICE);
    ASSERT_EQ(config_get_lines_aux(text, &lines, 0, 1, &has_include, nullptr, 1, &last,
                                   fake_include),
              0);
    EXPECT_TRUE(log.contains("Included configuration file or directory at recursion level 1: \"Y\"."));
    EXPECT_EQ(log.count("Included configuration file or directory at recursion level"), 3);
  }
  EXPECT_EQ(has_include, 1);
  EXPECT_EQ(to_vector(lines), (std::vector<Line>{{"A", "1"}, {"FromX", "v"}, {"Second", "w"},
                                                 {"B", "2"}, {"FromY", "v"}, {"Second", "w"}}));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->next, nullptr);
  // The tail comes from the include at the end of the text and not from B, the last plain line.
  EXPECT_STREQ(last->key, "Second");
  config_free_lines(lines);

  // Includes not allowed: an ordinary line.
  ASSERT_EQ(config_get_lines_aux("%include X", &lines, 0, 0, &has_include, nullptr, 1, nullptr,
                                 fake_include),
            0);
  EXPECT_EQ(has_include, 0);
  EXPECT_EQ(to_vector(lines), (std::vector<Line>{{"%include", "X"}}));
  config_free_lines(lines);

  LogCapture log(LOG_NOTICE);
  EXPECT_EQ(config_get_lines_aux("A 1\n%include fail", &lines, 0, 1, nullptr, nullptr, 1, nullptr,
                                 fake_include),
            -1);
  // The line A 1 was parsed before the failure but is not handed back.
  EXPECT_EQ(lines, nullptr);
  EXPECT_TRUE(log.contains("Error reading included configuration file or directory: \"fail\"."));

  log.clear();
  EXPECT_EQ(config_get_lines_aux("%include self", &lines, 0, 1, nullptr, nullptr, 1, nullptr,
                                 fake_include),
            -1);
  // The outer call runs at level 1 and each include adds one. The call at level 32 breaks the
  // limit, and the 31 calls around it then fail in turn.
  EXPECT_EQ(log.count("Error while parsing configuration: more than 31 nested %includes."), 1);
  // Each enclosing level reports the include that failed.
  EXPECT_EQ(log.count("Error reading included configuration file or directory: \"self\"."), 31);
}
