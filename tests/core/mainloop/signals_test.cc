// The signal rows whose actions reach other subsystems: child exits, the
// address map's transient entries, the heartbeat, and the controller's
// SIGNAL events; delivered by hand as a controller would.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/mainloop/main.h"
#include "core/mainloop/mainloop_signals.h"
#include "feature/client/addressmap.h"
#include "lib/malloc/malloc.h"
#include "feature/control/control_events_internal.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/process/waitpid.h"
#include "test_support.h"
#include "support/control_event_watch.h"

namespace {

std::vector<std::string> events;
void record_event(const char *text) { events.push_back(text); }

struct Signals : RegistryTest {
  void SetUp() override
  {
    RegistryTest::SetUp();
    events.clear();
    watch_control_events(record_event);
    handle_signals();
  }
  void TearDown() override
  {
    unwatch_control_events();
    signals_free_all();
    RegistryTest::TearDown();
  }
};

TEST_F(Signals, ControllerOnlySignalsActAndAreAnnounced)
{
  const struct {
    int sig;
    const char *event;
  } cases[] = {
      {SIGCLEARDNSCACHE, "650 SIGNAL CLEARDNSCACHE\r\n"},
      {SIGHEARTBEAT, "650 SIGNAL HEARTBEAT\r\n"},
  };
  // A learnt mapping goes with CLEARDNSCACHE; a configured one stays.
  addressmap_init();
  addressmap_register("learnt.example", zub_strdup("192.0.2.7"), time(nullptr) + 600,
                      ADDRMAPSRC_DNS, 0, 0);
  addressmap_register("configured.example", zub_strdup("192.0.2.8"), 0, ADDRMAPSRC_ZUBRC, 0,
                      0);
  for (const auto &c : cases) {
    events.clear();
    activate_signal(c.sig);
    run_once();
    EXPECT_EQ(events, std::vector<std::string>{c.event});
  }
  EXPECT_EQ(addressmap_size(), 1);
  EXPECT_NE(addressmap_get_mapping("configured.example", nullptr, nullptr, nullptr, nullptr),
            nullptr);
  addressmap_free_all();
}

int child_status = -1;
void note_child(int wait_status, void *) { child_status = wait_status; }

TEST_F(Signals, ChildExitRunsItsCallback)
{
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    _exit(7);
  waitpid_callback_t *cb = set_waitpid_callback(pid, note_child, nullptr);
  // Wait for the exit without reaping it: the signal row must do that.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
  child_status = -1;
  activate_signal(SIGCHLD);
  run_once();
  ASSERT_NE(child_status, -1);
  EXPECT_TRUE(WIFEXITED(child_status));
  EXPECT_EQ(WEXITSTATUS(child_status), 7);
  clear_waitpid_callback(cb);
}

}  // namespace
