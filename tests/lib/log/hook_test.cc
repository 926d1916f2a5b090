// Hooks: a set hook forwards its arguments and result; an unset one is a
// missing start-up wiring, reported as a bug at the caller, with a zero
// result.

#include <gtest/gtest.h>

#include <string>

#include "lib/log/hook.h"
#include "support/log_capture.h"

namespace {

struct sample_hooks_t {
  zub_hook<int(int, const char *)> measure;
  zub_hook<void(int *)> bump;
  zub_hook<const char *()> name;
};

TEST(Hook, SetHooksForwardAndUnsetOnesReportAtTheCaller)
{
  sample_hooks_t hooks{};
  EXPECT_FALSE(hooks.measure);
  {
    LogCapture log(LOG_WARN);
    int calls = 0;
    EXPECT_EQ(hooks.measure(7, "seven"), 0);
    hooks.bump(&calls);
    EXPECT_EQ(hooks.name(), nullptr);
    EXPECT_EQ(calls, 0);
    int reports = 0;
    for (const CapturedLog &m : log.messages())
      if (m.msg.find("Non-fatal assertion hook set at start-up failed.") != std::string::npos) {
        ++reports;
        EXPECT_NE(m.msg.find("hook_test.cc"), std::string::npos) << m.msg;
      }
    EXPECT_EQ(reports, 3);
  }

  hooks.measure = [](int n, const char *s) { return n + int(std::string(s).size()); };
  hooks.bump = [](int *p) { ++*p; };
  hooks.name = [] { return "named"; };
  LogCapture log(LOG_WARN);
  int calls = 0;
  EXPECT_TRUE(hooks.measure);
  EXPECT_EQ(hooks.measure(7, "seven"), 12);
  hooks.bump(&calls);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(hooks.name(), "named");
  // A copy of the table keeps what was set; a reset table is unset again.
  const sample_hooks_t saved = hooks;
  hooks = sample_hooks_t{};
  EXPECT_FALSE(hooks.bump);
  hooks = saved;
  EXPECT_EQ(hooks.measure(1, ""), 1);
  EXPECT_FALSE(log.contains("Non-fatal assertion"));
}

}  // namespace
