/*
 * Checks the process monitor against a child that has already been reaped and against the test
 * process itself, then checks that the sandbox calls succeed while doing no more than logging a
 * warning. The monitor is polled by hand, so the event base is created but its loop is not run
 * here. Two things are observed: the callback counts deaths in the int it is handed, and a
 * LogCapture collects the messages logged while it is in scope.
 */
#include "lib/process/procmon.h"

#include <event2/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/process/procmon_internal.h"
#include "lib/process/process_test_util.h"
#include "lib/sandbox/sandbox.h"


TEST(ProcessMonitor, Specifiers)
{
  // The number must lie between 1 and 2147483647 and may be followed by a space or a colon and
  // more text: "1234:foo" passes, "12ab" does not.
  struct Case {
    const char *spec;
    bool valid;
  } cases[] = {
      {"1234", true},  {"1234 extra", true}, {"1234:foo", true}, {" 42", true},
      {"0", false},    {"-5", false},        {"12ab", false},    {"", false},
      {"99999999999", false}, {"2147483648", false}, {"2147483647", true},
  };
  for (const auto &c : cases) {
    const char *msg = nullptr;
    EXPECT_EQ(c.valid ? 0 : -1, zub_validate_process_specifier(c.spec, &msg)) << c.spec;
    if (!c.valid) {
      EXPECT_STREQ("invalid PID", msg) << c.spec;
    }
  }
}

namespace {
int deaths_reported;
void count_death(void *arg)
{
  ++*static_cast<int *>(arg);
}
}  // namespace

TEST(ProcessMonitor, PollReportsAliveAndDead)
{
  struct event_base *base = event_base_new();
  ASSERT_NE(nullptr, base);
  const char *msg = "unchanged";
  EXPECT_EQ(nullptr,
            zub_process_monitor_new(base, "12ab", LD_CONTROL, count_death, &deaths_reported, &msg));
  EXPECT_STREQ("invalid PID", msg);

  // A process that has come and gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(0);
  // An unreaped child remains as a zombie and keeps its pid, so this wait is what makes the
  // process really gone.
  ASSERT_EQ(child, waitpid(child, nullptr, 0));

  deaths_reported = 0;
  const std::string spec = std::to_string(child) + ":owner";
  zub_process_monitor_t *dead =
      zub_process_monitor_new(base, spec.c_str(), LD_CONTROL, count_death, &deaths_reported, &msg);
  ASSERT_NE(nullptr, dead);
  // The failed call above left "invalid PID" here; success resets it to null.
  EXPECT_EQ(nullptr, msg);
  EXPECT_EQ(child, dead->pid);
  {
    LogCapture log;
    zub_process_monitor_poll(dead);
    zub_process_monitor_poll(dead);
    EXPECT_TRUE(log.contains("Monitored process " + std::to_string(child) + " is dead."));
  }
  // Every poll that finds it gone says so again.
  EXPECT_EQ(2, deaths_reported);

  const std::string self = std::to_string(getpid());
  zub_process_monitor_t *alive =
      zub_process_monitor_new(base, self.c_str(), LD_CONTROL, count_death, &deaths_reported, &msg);
  ASSERT_NE(nullptr, alive);
  {
    LogCapture log;
    zub_process_monitor_poll(alive);
    EXPECT_TRUE(log.contains("Monitored process " + self + " is still alive."));
  }
  EXPECT_EQ(2, deaths_reported);

  zub_process_monitor_free(dead);
  zub_process_monitor_free(alive);
  // Freeing nulls the caller's variable, so the next call is handed null and must accept it.
  EXPECT_EQ(nullptr, alive);
  zub_process_monitor_free(alive);
  event_base_free(base);
}

TEST(Sandbox, OnlyWarns)
{
  sandbox_cfg_t *cfg = sandbox_cfg_new();
  EXPECT_EQ(nullptr, cfg);
  EXPECT_EQ(0, sandbox_cfg_allow_open_filename(&cfg, "/tmp/a"));
  EXPECT_EQ(0, sandbox_cfg_allow_rename(&cfg, "/tmp/a.tmp", "/tmp/a"));
  EXPECT_EQ(nullptr, cfg);
  EXPECT_EQ(0, sandbox_is_active());
  LogCapture log;
  EXPECT_EQ(0, sandbox_init(cfg));
  EXPECT_TRUE(log.contains("This version of Zub was built without support for sandboxing."));
}
