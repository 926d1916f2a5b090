#include "lib/err/backtrace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "lib/err/backtrace_internal.h"
#include "lib/err/sigsafe_log.h"

namespace {

std::vector<std::string> logged;
int logged_severity;
unsigned logged_domain;

void recording_logger(int severity, unsigned domain, const char *fmt, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  logged.emplace_back(buf);
  logged_severity = severity;
  logged_domain = domain;
}

const char *const crash_head = "\n={60} T=[ -][0-9]+\n";

}  // namespace

TEST(Backtrace, LoggedTraceOneFramePerLine)
{
  logged.clear();
  log_backtrace_impl(4, 1u << 12, "Something broke", recording_logger);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_LE(logged.size(), 257u);
  EXPECT_EQ(logged[0], "Something broke. Stack trace:");
  for (size_t i = 1; i < logged.size(); ++i)
    EXPECT_EQ(logged[i].rfind("    ", 0), 0u) << logged[i];
  EXPECT_EQ(logged_severity, 4);
  EXPECT_EQ(logged_domain, 1u << 12);
}

TEST(Backtrace, StackDumpGoesToEveryDescriptor)
{
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  const int fds[] = {p[1], p[1]};
  zub_log_set_sigsafe_err_fds(fds, 2);
  dump_stack_symbols_to_error_fds();
  zub_log_reset_sigsafe_err_fds();
  std::string out;
  char buf[4096];
  ssize_t r;
  while ((r = read(p[0], buf, sizeof(buf))) > 0)
    out.append(buf, size_t(r));
  close(p[0]);
  close(p[1]);
  // The same frames twice, one per line.
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  ASSERT_EQ(out.size() % 2, 0u);
  EXPECT_EQ(out.substr(0, out.size() / 2), out.substr(out.size() / 2));
  EXPECT_NE(out.find("[0x"), std::string::npos);
}

TEST(Backtrace, CleanReplacesTheTrampolineFrame)
{
  ucontext_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  void *const pc = reinterpret_cast<void *>(0x12345678);
#if defined(__x86_64__)
  ctx.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(pc);
#elif defined(__aarch64__)
  ctx.uc_mcontext.pc = reinterpret_cast<uintptr_t>(pc);
#else
  GTEST_SKIP() << "no saved-PC accessor for this machine";
#endif
  void *a = &ctx, *b = &a, *c = &b;
  void *stack[3] = {a, b, c};
  clean_backtrace(stack, 3, &ctx);
  EXPECT_EQ(stack[0], a);
  EXPECT_EQ(stack[1], pc);
  EXPECT_EQ(stack[2], c);
  void *one[2] = {a, b};
  clean_backtrace(one, 1, &ctx);
  EXPECT_EQ(one[1], b);
}

TEST(BacktraceDeath, CrashWritesLabelSignalAndFramesThenAborts)
{
  EXPECT_EXIT(
      {
        if (configure_backtrace_handler("0.1.0-test") != 0)
          _exit(2);
        raise(SIGSEGV);
        _exit(3);
      },
      testing::KilledBySignal(SIGABRT),
      std::string(crash_head) +
          "Zub 0.1.0-test died: Caught signal 11\n(.*\\[0x[0-9a-f]+\\]\n)+");
}

TEST(BacktraceDeath, RealFaultIsCaught)
{
  EXPECT_EXIT(
      {
        (void)configure_backtrace_handler("x");
        // A page we may not touch: a genuine fault, not a raised signal.
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
          _exit(4);
        *static_cast<volatile int *>(page) = 1;
        _exit(3);
      },
      testing::KilledBySignal(SIGABRT), "Zub x died: Caught signal 11\n.*\\[0x");
}

TEST(BacktraceDeath, EveryTrappedSignal)
{
  for (int sig : {SIGILL, SIGFPE, SIGBUS, SIGSYS, SIGIO}) {
    EXPECT_EXIT(
        {
          (void)configure_backtrace_handler("1");
          raise(sig);
          _exit(3);
        },
        testing::KilledBySignal(SIGABRT), "Zub 1 died: Caught signal " + std::to_string(sig) + "\n")
        << sig;
  }
}

TEST(BacktraceDeath, Labels)
{
  EXPECT_EXIT(
      {
        (void)configure_backtrace_handler(nullptr);
        raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGABRT), std::string(crash_head) + "Zub died: Caught signal 11\n");
  // "Zub " plus 123 characters fill the 127 the label holds.
  EXPECT_EXIT(
      {
        (void)configure_backtrace_handler(std::string(200, 'v').c_str());
        raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGABRT),
      std::string(crash_head) + "Zub v{123} died: Caught signal 11\n");
}
