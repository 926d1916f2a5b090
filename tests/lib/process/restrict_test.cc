/*
 * Checks the descriptor limit and memory locking in death-test children, because a lowered hard
 * limit, a seccomp filter and a dropped root identity would otherwise stay with the test process.
 * Each child prepares its limits or identity, makes the call under test, then compares the result,
 * the log text and the state left behind. A failed check ends the child with status 1, so the
 * parent's demand for exit status 0 covers them all. Tests are skipped where the privileges or the
 * platform they need are absent.
 */
#include "lib/process/restrict.h"

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "lib/net/socket.h"
#include "lib/process/process_test_util.h"


namespace {

bool has(const std::string &text, const char *needle)
{
  return text.find(needle) != std::string::npos;
}

// Makes every attempt to change a resource limit fail with EPERM, as for
// a process that may not raise its limits. 0, or -1 when the kernel does
// not take the filter.
int forbid_setting_limits()
{
#if defined(__x86_64__)
  // The filter can load only 32 bits at a time, so the 64-bit third argument is tested as two
  // halves, at args2 and at args2 + 4.
  constexpr unsigned args2 = offsetof(struct seccomp_data, args) + 2 * sizeof(__u64);
  // Jump counts are relative to the following instruction, so adding or removing an entry means
  // recounting them. The setrlimit match at index 4 skips 7 and lands on index 12, the EPERM
  // return; the two pointer tests at 8 and 10 reach the same place with 3 and 1 when their half is
  // not zero.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setrlimit, 7, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // prlimit64 only reads when its new-limit pointer is null.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args2 + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  struct sock_fprog prog;
  prog.len = sizeof(filter) / sizeof(filter[0]);
  prog.filter = filter;
  // Without this flag the kernel accepts a filter only from a process with CAP_SYS_ADMIN, so it
  // has to be set first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
    return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0 ? -1 : 0;
#else
  return -1;
#endif
}

// The limits the child starts with, the ConnLimit it asks for, and the outcome it must see. The
// message needs to be only part of the logged text.
struct LimitCase {
  rlim_t soft, hard, conn_limit;
  int result;
  int max_out;  // -1: left alone
  const char *message;
};

[[noreturn]] void check_limits(const LimitCase &c, bool forbid)
{
  struct rlimit rl;
  rl.rlim_cur = c.soft;
  rl.rlim_max = c.hard;
  // Has to precede the filter, which would refuse this call as well.
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
  // Status 77 tells a kernel that refused the filter apart from a failed check, which exits with
  // 1.
  if (forbid && forbid_setting_limits() < 0)
    _exit(77);
  // A known starting value: when the call leaves max_out at -1, the socket maximum must still be
  // 1024.
  set_max_sockets(1024);
  int max_out = -1;
  LogCapture log;
  const int r = set_max_file_descriptors(c.conn_limit, &max_out);
  const std::string text = process_test::text_of(log);
  CHILD_CHECK(r == c.result);
  CHILD_CHECK(max_out == c.max_out);
  CHILD_CHECK(get_max_sockets() == (c.max_out < 0 ? 1024 : c.max_out));
  CHILD_CHECK(has(text, c.message));
  CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0);
  // The soft limit is raised only when that was possible.
  CHILD_CHECK(rl.rlim_cur == (c.result == 0 && !forbid ? c.hard : c.soft));
  _exit(0);
}

// Raising a hard limit takes privilege, while lowering it does not. An ordinary user therefore
// needs a hard limit that is already at least this high.
bool can_set_limits(rlim_t hard)
{
  struct rlimit rl;
  return getuid() == 0 || (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max >= hard);
}

}  // namespace

TEST(FileDescriptorLimit, ConnLimitArithmetic)
{
  // The socket allowance is the limit in force less 32: 4096 gives 4064, and 200 gives 168. A
  // ConnLimit of 32 is accepted and 31 is not. In the third row 1000 is more than the hard limit
  // of 512, so raising the soft limit could not help.
  const LimitCase cases[] = {
      {1024, 4096, 31, -1, -1, "ConnLimit must be at least 32. Failing."},
      {1024, 4096, 1000, 0, 4064, "Raising max file descriptors from 1024 to 4096."},
      {512, 512, 1000, -1, -1,
       "We need 1000 file descriptors available, and we're limited to 512. Please change your "
       "ulimit -n."},
      {2048, 2048, 2048, 0, 2016, ""},
      {100, 200, 32, 0, 168, "Raising max file descriptors from 100 to 200."},
  };
  if (!can_set_limits(4096))
    GTEST_SKIP() << "needs root or a hard descriptor limit of 4096";
  for (const auto &c : cases)
    EXPECT_EXIT(check_limits(c, false), testing::ExitedWithCode(0), "")
        << c.soft << "/" << c.hard << " limit " << c.conn_limit;
}

// When the soft limit cannot be raised, the accounting keeps to the limit
// that is really in force.
TEST(FileDescriptorLimit, FailedRaiseKeepsTheLimitInForce)
{
  // The filter keeps the soft limit at 1024, so both rows report 1024 - 32 = 992. A ConnLimit of
  // 1000 still fits and succeeds; 2000 does not and fails, yet max_out is set all the same.
  const LimitCase cases[] = {
      {1024, 4096, 1000, 0, 992, "Couldn't set maximum number of file descriptors"},
      {1024, 4096, 2000, -1, 992, "and we're limited to 1024. Please change your ulimit -n."},
  };
  if (!can_set_limits(4096))
    GTEST_SKIP() << "needs root or a hard descriptor limit of 4096";
#if !defined(__x86_64__)
  GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
  for (const auto &c : cases)
    EXPECT_EXIT(check_limits(c, true), testing::ExitedWithCode(0), "") << c.conn_limit;
}

namespace {

[[noreturn]] void lock_memory_as_unprivileged_user()
{
  struct rlimit rl;
  // The hard limit is lowered too, so that after the drop to an unprivileged user it can no longer
  // be raised.
  rl.rlim_cur = rl.rlim_max = 65536;
  CHILD_CHECK(setrlimit(RLIMIT_MEMLOCK, &rl) == 0);
  const gid_t gid = 65534;
  // Groups and gid go first, because setuid gives up the privilege that changing them needs.
  CHILD_CHECK(setgroups(1, &gid) == 0);
  CHILD_CHECK(setgid(65534) == 0);
  CHILD_CHECK(setuid(65534) == 0);
  LogCapture log;
  // The first call reports its failure with -1; the second returns 1 because the attempt has
  // already been made.
  const int first = zub_mlockall();
  const int second = zub_mlockall();
  const std::string text = process_test::text_of(log);
  CHILD_CHECK(first == -1);
  CHILD_CHECK(second == 1);
  CHILD_CHECK(has(text, "You appear to lack permissions to change memory limits. Are you root?"));
  CHILD_CHECK(has(text, "Unable to raise RLIMIT_MEMLOCK: "));
  CHILD_CHECK(has(text, "Unable to lock all current and future memory pages: "));
  // The repeated call made no attempt and logged nothing more.
  CHILD_CHECK(process_test::count_of(text, "Unable to raise RLIMIT_MEMLOCK") == 1);
  _exit(0);
}

}  // namespace

TEST(MemoryLock, FailsWithoutPrivilegeAndIsTriedOnce)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to drop to an unprivileged user";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces mlockall with a call that does nothing";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer replaces mlockall with a call that does nothing";
#endif
#endif
  EXPECT_EXIT(lock_memory_as_unprivileged_user(), testing::ExitedWithCode(0), "");
}
