/*
 * Runs the path helpers over tables of inputs and expected outputs: unquoting, expanding a leading
 * tilde, finding the parent directory and making paths absolute. Returned strings go through a
 * helper that frees them and turns null into an empty optional, so refusals fit in the same
 * tables. Expansion depends on HOME, which a guard sets for each row and restores afterwards.
 */
#include "lib/fs/path.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lib/fs/fs_test_util.h"
#include "lib/malloc/malloc.h"

namespace {

// Takes ownership of the string, so a call under test can be compared directly without leaking. No
// value means that it returned null.
std::optional<std::string> take(char *s)
{
  if (!s)
    return std::nullopt;
  std::string r = s;
  zub_free(s);
  return r;
}

// Sets HOME (null: unsets it) for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(const char *value)
  {
    // Copied at once, since changing HOME may invalidate the pointer that getenv returned.
    if (const char *old = getenv("HOME"))
      old_ = old;
    if (value)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
  }
  ~HomeGuard()
  {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set, which is different from set to an empty string.
  std::optional<std::string> old_;
};

}  // namespace

TEST(Path, Unquoted)
{
  struct Case {
    const char *in;
    std::optional<std::string> out;
  };
  // Quotes must come as an outer pair or not at all, and a quote inside needs a backslash. A lone
  // quote is refused because it cannot be both the opening and the closing one.
  const Case cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"\"/quoted path\"", "/quoted path"},
      {"\"a\\\"b\"", "a\"b"},
      {"a\\\"b", "a\"b"},
      {"a\\b", "a\\b"},  // no other escape is understood
      {"\"", std::nullopt},
      {"\"open", std::nullopt},
      {"close\"", std::nullopt},
      {"\"in\"side\"", std::nullopt},
      {"in\"side", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(get_unquoted_path(c.in)), c.out) << c.in;
}

TEST(Path, ExpandFilename)
{
  const struct passwd *root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Copied because later user lookups may overwrite the static record.
  const std::string root_home = root->pw_dir;
  struct Case {
    const char *home;
    const char *in;
    std::optional<std::string> out;
  };
  // A trailing slash on the home directory is dropped before the rest is joined with one, so
  // "/home/u/" and "~/x" give "/home/u/x". A home of "/" is too short to trim and gives "//x". A
  // tilde alone still ends in a slash, and one in the middle of a path is left as it is.
  const Case cases[] = {
      {"/home/u/", "~/x", "/home/u/x"},
      {"/home/u", "~/x/y", "/home/u/x/y"},
      {"/", "~/x", "//x"},
      {"/home/u/", "~", "/home/u/"},
      {"/home/u", "/abs/~/x", "/abs/~/x"},
      {"/home/u", "rel", "rel"},
      {"/home/u", "~root/x", root_home + "/x"},
      {"/home/u", "~root", root_home + "/"},
      {"/home/u", "~no-such-user-zub/x", std::nullopt},
  };
  for (const Case &c : cases) {
    HomeGuard h(c.home);
    EXPECT_EQ(take(expand_filename(c.in)), c.out) << c.home << " " << c.in;
  }
}

TEST(Path, ExpandFilenameWithoutHomeUsesThePasswordEntry)
{
  const struct passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  std::string own_home = me->pw_dir;
  // The same trimming that expansion does, so the comparison holds for whatever home the account
  // has.
  if (own_home.size() > 1 && own_home.back() == '/')
    own_home.pop_back();
  // An empty HOME counts as unset. The cast gives both list elements one type, which the loop
  // needs to deduce.
  for (const char *home : {static_cast<const char *>(nullptr), ""}) {
    HomeGuard h(home);
    EXPECT_EQ(take(expand_filename("~/x")), own_home + "/x");
    EXPECT_EQ(take(expand_filename("~")), own_home + "/");
  }
}

TEST(Path, ParentDirectory)
{
  struct Case {
    const char *in;
    const char *out;
    int result;
  };
  // Trailing slashes are ignored, so "/a/b//" also gives "/a", and the root is kept for "/a". A
  // relative name without a parent fails, yet "a/" has by then lost its slash in the buffer.
  const Case cases[] = {
      {"/a/b", "/a", 0}, {"/a/b/", "/a", 0}, {"/a/b//", "/a", 0}, {"/a", "/", 0},
      {"a/b", "a", 0},   {"a/", "a", -1},    {"a", "a", -1},      {"", "", -1},
  };
  for (const Case &c : cases) {
    // The function shortens its argument in place, so each row needs a writable copy.
    std::string buf = c.in;
    EXPECT_EQ(get_parent_directory(buf.data()), c.result) << c.in;
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

TEST(Path, AbsoluteAndRelative)
{
  // Null counts as relative.
  EXPECT_EQ(path_is_relative(nullptr), 1);
  EXPECT_EQ(path_is_relative("a/b"), 1);
  EXPECT_EQ(path_is_relative("/a"), 0);
  EXPECT_EQ(take(make_path_absolute("/already")), "/already");
  char *cwd = get_current_dir_name();
  ASSERT_NE(cwd, nullptr);
  EXPECT_EQ(take(make_path_absolute("some/file")), std::string(cwd) + "/some/file");
  // The C library allocated this string, so it goes back through plain free.
  free(cwd);
}
