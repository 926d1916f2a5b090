#include "lib/process/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/process/pidfile.h"
#include "lib/process/process.h"
#include "lib/process/process_test_util.h"
#include "support/temp_dir.h"


namespace {

// Runs the helper as a launcher and returns its exit code.
int run_launcher(std::vector<const char *> args)
{
  args.insert(args.begin(), PROCESS_TEST_HELPER);
  args.push_back(nullptr);
  process_handle_t *h = nullptr;
  if (zub_spawn_background(PROCESS_TEST_HELPER, args.data(), nullptr, &h) != PROCESS_STATUS_RUNNING)
    return -1;
  int code = -1;
  if (zub_get_exit_code(h, 1, &code) != PROCESS_EXIT_EXITED)
    code = -1;
  zub_process_handle_destroy(h, 0);
  return code;
}

struct DaemonReport {
  long pid = 0, sid = 0;
  std::string cwd, stdout_target;
};

// The daemon writes its report after confirming; wait for it (bounded).
bool read_report(const std::string &dir, DaemonReport *out)
{
  const std::string path = dir + "/daemon";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f(path);
    if (f && (f >> out->pid >> out->sid >> out->cwd >> out->stdout_target))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(Daemon, LauncherExitsZeroAfterConfirmation)
{
  TempDir dir;
  EXPECT_EQ(0, run_launcher({"daemon-confirm", dir.root().c_str()}));
  DaemonReport r;
  ASSERT_TRUE(read_report(dir.root(), &r));
  EXPECT_NE(getsid(0), r.sid);
  // Not the session leader: it can never acquire a terminal.
  EXPECT_NE(r.pid, r.sid);
  EXPECT_EQ(dir.root(), r.cwd);
  EXPECT_EQ("/dev/null", r.stdout_target);
}

TEST(Daemon, LauncherExitsOneWhenTheDaemonDiesFirst)
{
  EXPECT_EQ(1, run_launcher({"daemon-die"}));
}

TEST(Daemon, FinishWithoutStartDetachesFirst)
{
  TempDir dir;
  EXPECT_EQ(0, run_launcher({"daemon-finish-only", dir.root().c_str()}));
  DaemonReport r;
  ASSERT_TRUE(read_report(dir.root(), &r));
  EXPECT_NE(getsid(0), r.sid);
  EXPECT_EQ(dir.root(), r.cwd);
  EXPECT_EQ("/dev/null", r.stdout_target);
}

TEST(PidFile, WritesTheProcessIdAndReplaces)
{
  TempDir dir;
  const std::string path = dir.root() + "/zub.pid";
  {
    std::ofstream old(path);
    old << "99999999 and more text that must go\n";
  }
  ASSERT_EQ(0, write_pidfile(path.c_str()));
  std::ifstream f(path);
  std::stringstream content;
  content << f.rdbuf();
  EXPECT_EQ(std::to_string(getpid()) + "\n", content.str());

  LogCapture log;
  const std::string bad = dir.root() + "/missing/zub.pid";
  EXPECT_EQ(-1, write_pidfile(bad.c_str()));
  EXPECT_TRUE(log.contains("Unable to open \"" + bad + "\" for writing: No such file"));
}
