/*
 * Checks user switching in death-test children, since a process that has given up root cannot take
 * it back for the tests that follow. Each child establishes its starting identity, captures the
 * log around one switch_id call and checks the return value and messages; where the switch should
 * succeed, it also asks the kernel for the resulting ids. The fixture skips these tests unless
 * they run as root with a suitable user nobody. The credentials test needs neither and runs in the
 * test process itself.
 */
#include "lib/process/setuid.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "lib/process/process_test_util.h"


namespace {

bool has(const std::string &text, const char *needle)
{
  return text.find(needle) != std::string::npos;
}

constexpr uid_t kNobody = 65534;

[[noreturn]] void switch_to_nobody()
{
  const struct passwd *pw = getpwnam("nobody");
  CHILD_CHECK(pw && pw->pw_uid == kNobody);
  // getpwnam returns static storage that a later lookup may overwrite, so the gid is copied before
  // the switch.
  const gid_t nobody_gid = pw->pw_gid;
  // Dumpable before: the switch itself must leave it off.
  CHILD_CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
  LogCapture log;
  const int r = switch_id("nobody", 0);
  const std::string text = process_test::text_of(log);
  CHILD_CHECK(r == 0);
  CHILD_CHECK(has(text, "UID is 0 (real), 0 (effective), 0 (saved)"));
  CHILD_CHECK(has(text, "UID is 65534 (real), 65534 (effective), 65534 (saved)"));
  CHILD_CHECK(has(text, "Supplementary groups are: "));
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  // All three ids count: a saved uid still at 0 would let the process become root again.
  CHILD_CHECK(getresuid(&ru, &eu, &su) == 0 && ru == kNobody && eu == kNobody && su == kNobody);
  CHILD_CHECK(getresgid(&rg, &eg, &sg) == 0 && rg == nobody_gid && eg == nobody_gid &&
              sg == nobody_gid);
  gid_t groups[8];
  // The supplementary groups must be replaced, not added to: root's own groups may not survive the
  // switch.
  CHILD_CHECK(getgroups(8, groups) == 1 && groups[0] == nobody_gid);
  CHILD_CHECK(prctl(PR_GET_DUMPABLE) == 0);
  // The old identity is gone for good.
  CHILD_CHECK(setuid(0) < 0 && seteuid(0) < 0);
  // A second call has nothing to do.
  CHILD_CHECK(switch_id("root", 0) == 0 && getuid() == kNobody);
  _exit(0);
}

[[noreturn]] void switch_to_unknown_user()
{
  LogCapture log;
  const int r = switch_id("zub-no-such-user-here", 0);
  const std::string text = process_test::text_of(log);
  CHILD_CHECK(r == -1);
  CHILD_CHECK(has(text, "Error setting configured user: zub-no-such-user-here not found"));
  // An unknown name must leave the process as it was, still root.
  CHILD_CHECK(getuid() == 0);
  _exit(0);
}

// Already the wanted user, without the privilege to set groups.
[[noreturn]] void switch_to_self_unprivileged()
{
  const gid_t gid = 65534;
  // The uid goes last, because without root the other two calls would be refused.
  CHILD_CHECK(setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(kNobody) == 0);
  LogCapture log;
  // One call must produce all three messages: lacking capability support does not stop it from
  // trying the groups, and that step fails even though the uid is already right.
  const int r = switch_id("nobody", SWITCH_ID_KEEP_BINDLOW | SWITCH_ID_WARN_IF_NO_CAPS);
  const std::string text = process_test::text_of(log);
  CHILD_CHECK(r == -1);
  CHILD_CHECK(has(text, "KeepBindCapabilities set, but no capability support on this system."));
  CHILD_CHECK(has(text, "Error setting groups to gid 65534: \"Operation not permitted\"."));
  CHILD_CHECK(has(text, "Zub is already running as nobody.  You do not need the \"User\" option"));
  _exit(0);
}

// A user other than ourselves, without the privilege to become it.
[[noreturn]] void switch_to_other_unprivileged()
{
  const gid_t gid = 65534;
  CHILD_CHECK(setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(kNobody) == 0);
  LogCapture log;
  const int r = switch_id("root", 0);
  const std::string text = process_test::text_of(log);
  CHILD_CHECK(r == -1);
  CHILD_CHECK(has(text, "If you set the \"User\" option, you must start Zub as root."));
  _exit(0);
}

}  // namespace

class SwitchId : public testing::Test {
 protected:
  void SetUp() override
  {
    if (getuid() != 0)
      GTEST_SKIP() << "switching users needs root";
    // Systems may give nobody another uid, which would not match kNobody or the 65534 in the
    // expected messages.
    if (!getpwnam("nobody") || getpwnam("nobody")->pw_uid != kNobody)
      GTEST_SKIP() << "needs the user nobody with uid 65534";
  }
};

TEST_F(SwitchId, BecomesTheUserForGoodAndStaysNonDumpable)
{
  EXPECT_EXIT(switch_to_nobody(), testing::ExitedWithCode(0), "");
}

TEST_F(SwitchId, Failures)
{
  EXPECT_EXIT(switch_to_unknown_user(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(switch_to_self_unprivileged(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(switch_to_other_unprivileged(), testing::ExitedWithCode(0), "");
}

TEST(Credentials, StatusIsLogged)
{
  LogCapture log;
  EXPECT_EQ(0, log_credential_status());
  const std::string text = process_test::text_of(log);
  // Read at run time, as this test may run under any user.
  const std::string uid = std::to_string(getuid());
  EXPECT_TRUE(has(text, ("UID is " + uid + " (real)").c_str()));
  EXPECT_TRUE(has(text, "GID is "));
  EXPECT_TRUE(has(text, "Supplementary groups are: "));
  EXPECT_EQ(0, have_capability_support());
}
