#include "lib/process/env.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/process/process_test_util.h"
#include "support/strings.h"

using process_test::count_of;

namespace {

smartlist_t *list_of(const std::vector<const char *> &vars)
{
  smartlist_t *sl = smartlist_new();
  for (const char *v : vars)
    smartlist_add(sl, const_cast<char *>(v));
  return sl;
}

}  // namespace

TEST(Environment, BlockIsSortedWithWarnings)
{
  smartlist_t *vars = list_of({"B=2", "A=1", "A=3", "PATH"});
  LogCapture log;
  process_environment_t *env = process_environment_make(vars);
  const std::string &text = process_test::text_of(log);
  EXPECT_EQ(1, count_of(text, "two variables with the same name: A=1 and A=3"));
  EXPECT_EQ(1, count_of(text, "a variable without a value: PATH"));

  static const char expected[] = "A=1\0A=3\0B=2\0PATH\0";
  EXPECT_EQ(0, memcmp(expected, env->windows_environment_block, sizeof(expected)));
  const char *order[] = {"A=1", "A=3", "B=2", "PATH"};
  for (int i = 0; i < 4; ++i)
    EXPECT_STREQ(order[i], env->unixoid_environment_block[i]);
  EXPECT_EQ(nullptr, env->unixoid_environment_block[4]);
  // The caller's list keeps its order.
  EXPECT_EQ((std::vector<std::string>{"B=2", "A=1", "A=3", "PATH"}), strings_of(vars));
  process_environment_free(env);
  smartlist_free(vars);

  smartlist_t *none = smartlist_new();
  env = process_environment_make(none);
  EXPECT_EQ('\0', env->windows_environment_block[0]);
  EXPECT_EQ(nullptr, env->unixoid_environment_block[0]);
  process_environment_free(env);
  smartlist_free(none);
}

TEST(Environment, NamesCompareUpToTheEqualsSign)
{
  struct Case {
    const char *a, *b;
    int equal;
  } cases[] = {
      {"HOME=/x", "HOME=/y", 1}, {"HOME", "HOME=/y", 1}, {"HOME", "HOME", 1},
      {"HOM=/x", "HOME=/x", 0},  {"HOME=", "HOMER=", 0}, {"=a", "=b", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.equal, environment_variable_names_equal(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_EQ(c.equal, environment_variable_names_equal(c.b, c.a)) << c.a << " " << c.b;
  }
}

TEST(Environment, SetInListReplacesOrRemoves)
{
  smartlist_t *sl = smartlist_new();
  for (const char *v : {"HOME=/a", "PATH=/bin", "HOME=/b"})
    smartlist_add_strdup(sl, v);
  // A name without a value only removes.
  set_environment_variable_in_smartlist(sl, "HOME", zub_free_, 1);
  EXPECT_EQ((std::vector<std::string>{"PATH=/bin"}), strings_of(sl));

  smartlist_add_strdup(sl, "HOME=/c");
  char *replacement = zub_strdup("HOME=/x");
  set_environment_variable_in_smartlist(sl, replacement, zub_free_, 1);
  smartlist_sort_strings(sl);
  EXPECT_EQ((std::vector<std::string>{"HOME=/x", "PATH=/bin"}), strings_of(sl));
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

TEST(Environment, CurrentProcessVariablesAreCopies)
{
  ASSERT_EQ(0, setenv("ZUB_PROCESS_TEST_VAR", "v1", 1));
  smartlist_t *sl = get_current_process_environment_variables();
  EXPECT_TRUE(smartlist_contains_string(sl, "ZUB_PROCESS_TEST_VAR=v1"));
  int n = 0;
  for (char **e = get_environment(); *e; ++e)
    ++n;
  EXPECT_EQ(n, smartlist_len(sl));
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
  unsetenv("ZUB_PROCESS_TEST_VAR");
}
