/*
 * Runs the private-directory check over real directories with chosen modes, owners and types, and
 * compares its result, the mode left on disk and the logged text. It then lists a directory and
 * checks the names returned. Most cases capture the log around the call, because a repair and a
 * refusal are told apart by the message as well as by the return value. The ownership test takes a
 * different route for root, since handing a directory to another user needs that privilege.
 */
#include "lib/fs/dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/fs/fs_test_util.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

TEST(CheckPrivateDir, ModesAreRepairedOrReported)
{
  // One row: the starting mode and flags, then the result, final mode and log text they must lead
  // to.
  struct Case {
    int mode;
    cpd_check_t flags;
    int expect_result;
    int expect_mode;
    const char *expect_log;  // null: no warning at all
  };
  // The flags decide which bits count. With CPD_WRITE_BITS_ONLY, 0755 passes since neither group
  // nor others may write, while 0775 is cut to 0700. With CPD_GROUP_MAY_OWN the group may read and
  // search but not write, so 0770 becomes 0750; 0710 passes but 0701 fails, because others get
  // nothing. CPD_REPORT_MODE_ONLY turns a repair into -1 and leaves the mode alone.
  const Case cases[] = {
      {0700, CPD_NONE, 0, 0700, nullptr},
      {0755, CPD_NONE, 0, 0700, "Fixing permissions on directory "},
      {0750, CPD_NONE, 0, 0700, "Fixing permissions on directory "},
      {0755, CPD_REPORT_MODE_ONLY, -1, 0755, "are too permissive."},
      {0755, CPD_WRITE_BITS_ONLY, 0, 0755, nullptr},
      {0775, CPD_WRITE_BITS_ONLY, 0, 0700, "Fixing permissions on directory "},
      {0777, CPD_GROUP_READABLE, 0, 0750, "Fixing permissions on directory "},
      {0750, CPD_GROUP_MAY_OWN, 0, 0750, nullptr},
      {0770, CPD_GROUP_MAY_OWN, 0, 0750, "Fixing permissions on directory "},
      {0710, CPD_GROUP_MAY_OWN | CPD_REPORT_MODE_ONLY, 0, 0710, nullptr},
      {0701, CPD_GROUP_MAY_OWN | CPD_REPORT_MODE_ONLY, -1, 0701, "are too permissive."},
  };
  for (const Case &c : cases) {
    TempDir tmp;
    const std::string d = tmp.path("d");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // The umask can strip bits from the mode given to mkdir but not from chmod, so the exact
    // starting mode is set in a second step.
    ASSERT_EQ(chmod(d.c_str(), mode_t(c.mode)), 0);
    int r = 0;
    const std::string log = logged_while([&] { r = check_private_dir(d.c_str(), c.flags, nullptr); });
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " flags " << c.flags);
    EXPECT_EQ(r, c.expect_result);
    EXPECT_EQ(mode_of(d), c.expect_mode);
    // Without an expected text the log must be empty, so a needless warning fails the row too.
    if (!c.expect_log) {
      EXPECT_EQ(log, "");
    } else if (c.expect_result == 0) {
      // The repair message ends its fixed text right before the path, while the refusal has the
      // path in the middle; hence the two separate searches.
      EXPECT_NE(log.find(std::string(c.expect_log) + d), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("Permissions on directory " + d + " are too permissive."),
                std::string::npos)
          << log;
    }
  }
}

TEST(CheckPrivateDir, MissingDirectories)
{
  TempDir tmp;
  // A fixed umask keeps the new modes independent of the environment; 022 takes nothing away from
  // 0700 or 0750.
  UmaskGuard um(022);
  const std::string d = tmp.path("d");
  std::string log = logged_while([&] { EXPECT_EQ(check_private_dir(d.c_str(), CPD_NONE, nullptr), -1); });
  EXPECT_NE(log.find("Directory " + d + " does not exist."), std::string::npos) << log;
  // Allowing a missing directory means success without creating it.
  EXPECT_EQ(check_private_dir(d.c_str(), CPD_ALLOW_MISSING, nullptr), 0);
  EXPECT_FALSE(exists(d));

  EXPECT_EQ(check_private_dir(d.c_str(), CPD_MAKE_IF_MISSING, nullptr), 0);
  EXPECT_EQ(mode_of(d), 0700);
  const std::string g = tmp.path("g");
  EXPECT_EQ(check_private_dir(g.c_str(), CPD_MAKE_IF_MISSING | CPD_GROUP_READABLE, nullptr), 0);
  EXPECT_EQ(mode_of(g), 0750);
  log = logged_while([&] {
    // Only the last path component is created; a missing parent is an error.
    EXPECT_EQ(check_private_dir(tmp.path("no/such").c_str(), CPD_MAKE_IF_MISSING, nullptr), -1);
  });
  EXPECT_NE(log.find("Error creating directory " + tmp.path("no/such")), std::string::npos) << log;
}

TEST(CheckPrivateDir, RefusesWhatIsNotAPlainDirectory)
{
  TempDir tmp;
  const std::string real = tmp.path("real");
  // The loose mode is deliberate: a repair made through the link would show up as 0700 on the
  // target.
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  const std::string link = tmp.path("link");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  std::string log = logged_while([&] { EXPECT_EQ(check_private_dir(link.c_str(), CPD_NONE, nullptr), -1); });
  EXPECT_NE(log.find("Directory " + link + " cannot be read: "), std::string::npos) << log;
  EXPECT_EQ(mode_of(real), 0755);  // the link's target was not touched

  const std::string file = tmp.path("file");
  spit(file, "x");
  log = logged_while([&] { EXPECT_EQ(check_private_dir(file.c_str(), CPD_NONE, nullptr), -1); });
  EXPECT_NE(log.find(file + " is not a directory"), std::string::npos) << log;
  // A FIFO is refused the same way instead of blocking the open.
  const std::string fifo = tmp.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  log = logged_while([&] { EXPECT_EQ(check_private_dir(fifo.c_str(), CPD_NONE, nullptr), -1); });
  EXPECT_NE(log.find(fifo + " is not a directory"), std::string::npos) << log;
}

TEST(CheckPrivateDir, OwnerAndGroup)
{
  TempDir tmp;
  const std::string d = tmp.path("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);

  std::string log = logged_while([&] {
    // An unknown user name fails the check before ownership can matter, although the directory is
    // really ours.
    EXPECT_EQ(check_private_dir(d.c_str(), CPD_NONE, "no-such-user-zub"), -1);
  });
  EXPECT_NE(log.find("Error setting configured user: no-such-user-zub not found"),
            std::string::npos)
      << log;

  if (getuid() != 0) {
    // Checked for root, a directory of ours belongs to the wrong user.
    log = logged_while([&] { EXPECT_EQ(check_private_dir(d.c_str(), CPD_NONE, "root"), -1); });
    EXPECT_NE(log.find(d + " is not owned by this user (root, 0) but by "), std::string::npos)
        << log;
    return;
  }
  // As root: hand the directory to a user and a group that are not ours.
  ASSERT_EQ(chown(d.c_str(), 0, 4243), 0);
  // The owner is still root, so only the group, 4243 against our 0, can cause this refusal.
  log = logged_while([&] { EXPECT_EQ(check_private_dir(d.c_str(), CPD_GROUP_MAY_OWN, nullptr), -1); });
  EXPECT_NE(log.find(d + " is not owned by this group (root, 0) but by group "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" (4243).  Are you running Zub as the wrong user?"), std::string::npos) << log;
  EXPECT_EQ(check_private_dir(d.c_str(), CPD_NONE, nullptr), 0);  // the group counts only when asked

  // Now the group matches again and the owner is the only thing wrong.
  ASSERT_EQ(chown(d.c_str(), 4242, 0), 0);
  log = logged_while([&] { EXPECT_EQ(check_private_dir(d.c_str(), CPD_NONE, nullptr), -1); });
  EXPECT_NE(log.find(d + " is not owned by this user (root, 0) but by "), std::string::npos) << log;
  EXPECT_NE(log.find(" (4242). Perhaps you are running Zub as the wrong user?"), std::string::npos)
      << log;
  // Permission for the group to own the directory does not excuse a wrong owner.
  EXPECT_EQ(check_private_dir(d.c_str(), CPD_GROUP_MAY_OWN, nullptr), -1);
}

TEST(ListDir, EntriesWithoutDots)
{
  TempDir tmp;
  spit(tmp.path("b"), "");
  spit(tmp.path(".hidden"), "");
  ASSERT_EQ(mkdir(tmp.path("sub").c_str(), 0700), 0);
  smartlist_t *sl = zub_listdir(tmp.root().c_str());
  ASSERT_NE(sl, nullptr);
  std::vector<std::string> names;
  // Each name is a separate allocation, so it is freed along with the list.
  for (char *n : smartlist_range<char>(sl)) {
    names.push_back(n);
    zub_free(n);
  }
  smartlist_free(sl);
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  // The "." and ".." entries are left out, but other names that begin with a dot stay. The names
  // carry no directory prefix.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b", "sub"}));
  EXPECT_EQ(zub_listdir(tmp.path("missing").c_str()), nullptr);
}
