#include "lib/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/process/env.h"
#include "lib/process/waitpid.h"
#include "lib/process/waitpid_internal.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/process/process_test_util.h"
#include "support/strings.h"

using process_test::count_of;

namespace {

process_handle_t *spawn_helper(std::vector<const char *> args, process_environment_t *env = nullptr)
{
  args.insert(args.begin(), PROCESS_TEST_HELPER);
  args.push_back(nullptr);
  process_handle_t *h = nullptr;
  EXPECT_EQ(PROCESS_STATUS_RUNNING, zub_spawn_background(PROCESS_TEST_HELPER, args.data(), env, &h));
  return h;
}

// Everything the child writes on its standard output until it closes it.
std::string read_stdout(process_handle_t *h)
{
  std::string out;
  char buf[512];
  int eof = 0;
  while (!eof) {
    const ssize_t n = zub_read_all_handle(h->stdout_pipe, buf, sizeof(buf), h, &eof);
    if (n < 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Waits for the child to exit without reaping it, so that the reaping is
// left to notify_pending_waitpid_callbacks.
void wait_until_exited(pid_t pid)
{
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
}

}  // namespace

TEST(Spawn, MissingProgramReportsTheChildErrorLine)
{
  const char *argv[] = {"/nonexistent/zub-no-such-program", nullptr};
  process_handle_t *h = nullptr;
  ASSERT_EQ(PROCESS_STATUS_RUNNING, zub_spawn_background(argv[0], argv, nullptr, &h));
  EXPECT_EQ("ERR: Failed to spawn background process - code 9/2\n", read_stdout(h));
  int code = -1;
  EXPECT_EQ(PROCESS_EXIT_EXITED, zub_get_exit_code(h, 1, &code));
  EXPECT_EQ(255, code);
  EXPECT_EQ(PROCESS_STATUS_NOTRUNNING, h->status);
  zub_process_handle_destroy(h, 0);
}

TEST(Spawn, ChildSeesOnlyTheStandardDescriptors)
{
  // A descriptor open without close-on-exec, and the pipes of a first child
  // still running: neither may reach the second child.
  const int inherited = dup(STDERR_FILENO);
  ASSERT_GT(inherited, 2);
  process_handle_t *first = spawn_helper({"wait-stdin"});
  process_handle_t *second = spawn_helper({"fds"});
  EXPECT_EQ("0 1 2\n", read_stdout(second));
  int code = -1;
  EXPECT_EQ(PROCESS_EXIT_EXITED, zub_get_exit_code(second, 1, &code));
  EXPECT_EQ(0, code);
  ASSERT_EQ(1, write(first->stdin_pipe, "x", 1));
  EXPECT_EQ(PROCESS_EXIT_EXITED, zub_get_exit_code(first, 1, &code));
  EXPECT_EQ(0, code);
  zub_process_handle_destroy(first, 0);
  zub_process_handle_destroy(second, 0);
  close(inherited);
}

TEST(Spawn, EnvironmentReachesTheChildSorted)
{
  smartlist_t *vars = smartlist_new();
  smartlist_add(vars, const_cast<char *>("ZED=last"));
  smartlist_add(vars, const_cast<char *>("ALPHA=first"));
  process_environment_t *env = process_environment_make(vars);
  process_handle_t *h = spawn_helper({"env"}, env);
  EXPECT_EQ("ALPHA=first\nZED=last\n", read_stdout(h));
  zub_process_handle_destroy(h, 0);
  process_environment_free(env);
  smartlist_free(vars);

  // Without an environment the child gets an empty one.
  h = spawn_helper({"env"});
  EXPECT_EQ("", read_stdout(h));
  zub_process_handle_destroy(h, 0);
}

TEST(Spawn, ExitCodeComesFromTheNotification)
{
  process_handle_t *h = spawn_helper({"exit", "3"});
  wait_until_exited(h->pid);
  {
    LogCapture log;
    notify_pending_waitpid_callbacks();
    EXPECT_TRUE(log.contains("has exited; running callback."));
  }
  EXPECT_EQ(PROCESS_STATUS_NOTRUNNING, h->status);
  EXPECT_EQ(nullptr, h->waitpid_cb);
  // The child is reaped already: the stored status answers.
  errno = 0;
  EXPECT_EQ(-1, waitpid(h->pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  int code = -1;
  EXPECT_EQ(PROCESS_EXIT_EXITED, zub_get_exit_code(h, 0, &code));
  EXPECT_EQ(3, code);
  zub_process_handle_destroy(h, 0);
}

TEST(Spawn, RunningChildAndASignalledOne)
{
  process_handle_t *h = spawn_helper({"wait-stdin"});
  int code = -1;
  EXPECT_EQ(PROCESS_EXIT_RUNNING, zub_get_exit_code(h, 0, &code));
  EXPECT_EQ(-1, code);
  EXPECT_EQ(0, zub_terminate_process(h));
  {
    LogCapture log;
    EXPECT_EQ(PROCESS_EXIT_ERROR, zub_get_exit_code(h, 1, &code));
    EXPECT_TRUE(log.contains("did not exit normally"));
  }
  EXPECT_TRUE(WIFSIGNALED(h->waitpid_exit_status));
  // Reaped: nothing is sent any more.
  EXPECT_EQ(0, zub_terminate_process(h));
  zub_process_handle_destroy(h, 0);

  // Destroying with termination: the child gets SIGTERM, and its exit is
  // then no one's business.
  h = spawn_helper({"wait-stdin"});
  const pid_t pid = h->pid;
  {
    LogCapture log;
    zub_process_handle_destroy(h, 1);
    EXPECT_TRUE(log.contains("Terminated process with PID"));
  }
  wait_until_exited(pid);
  {
    LogCapture log;
    notify_pending_waitpid_callbacks();
    EXPECT_TRUE(log.contains("no callback was registered"));
  }
}

namespace {
[[noreturn]] void spawn_after_disabling()
{
  zub_disable_spawning_background_processes();
  const char *argv[] = {PROCESS_TEST_HELPER, "exit", "0", nullptr};
  process_handle_t *h = nullptr;
  LogCapture log;
  const int r = zub_spawn_background(argv[0], argv, nullptr, &h);
  const bool reported = log.contains("may_spawn_background_process == 0");
  _exit(r == PROCESS_STATUS_ERROR && !h && reported ? 0 : 1);
}
}  // namespace

TEST(Spawn, RefusedOnceDisabled)
{
  EXPECT_EXIT(spawn_after_disabling(), testing::ExitedWithCode(0), "");
}

// The reader must sleep in poll() while the child has nothing to say, not
// spin on reads that would block.
TEST(ReadFromChild, WouldBlockWaitsInPoll)
{
  process_handle_t *h = spawn_helper({"two-parts"});
  std::string got;
  pid_t reader_tid = 0;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    started = true;
    char buf[12];
    const ssize_t n = zub_read_all_from_process_stdout(h, buf, sizeof(buf));
    if (n > 0)
      got.assign(buf, static_cast<size_t>(n));
  });
  while (!started)
    std::this_thread::yield();

  // Watch the reader until it sleeps in poll or ppoll.
  const std::string task = "/proc/self/task/" + std::to_string(reader_tid);
  bool in_poll = false;
  for (int i = 0; i < 20000 && !in_poll; ++i) {
    std::ifstream sc(task + "/syscall");
    long nr = -1;
    sc >> nr;
    std::ifstream st(task + "/stat");
    std::string stat_line;
    std::getline(st, stat_line);
    const size_t close_paren = stat_line.rfind(')');
    const char state = close_paren != std::string::npos && close_paren + 2 < stat_line.size()
                           ? stat_line[close_paren + 2]
                           : '?';
    in_poll = state == 'S' && (nr == SYS_poll || nr == SYS_ppoll);
    if (!in_poll)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(in_poll);
  ASSERT_EQ(1, write(h->stdin_pipe, "g", 1));
  reader.join();
  EXPECT_EQ("first second", got);
  int code = -1;
  EXPECT_EQ(PROCESS_EXIT_EXITED, zub_get_exit_code(h, 1, &code));
  EXPECT_EQ(0, code);
  zub_process_handle_destroy(h, 0);
}

TEST(ReadFromChild, LinesAndStreamStates)
{
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
  const std::string text = "a\nb\n\nc\n";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(p[1], text.data(), text.size()));
  stream_status st = IO_STREAM_OKAY;
  smartlist_t *lines = zub_get_lines_from_handle(p[0], &st);
  ASSERT_NE(nullptr, lines);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "", "c"}), strings_of(lines));
  EXPECT_EQ(IO_STREAM_EAGAIN, st);
  SMARTLIST_FOREACH(lines, char *, s, zub_free(s));
  smartlist_free(lines);

  // Without a process, a read that would block returns what it has.
  ASSERT_EQ(3, write(p[1], "xyz", 3));
  char buf[16];
  int eof = 1;
  EXPECT_EQ(3, zub_read_all_handle(p[0], buf, sizeof(buf), nullptr, &eof));
  EXPECT_EQ(0, eof);

  close(p[1]);
  EXPECT_EQ(nullptr, zub_get_lines_from_handle(p[0], &st));
  EXPECT_EQ(IO_STREAM_CLOSED, st);
  EXPECT_EQ(0, zub_read_all_handle(p[0], buf, sizeof(buf), nullptr, &eof));
  EXPECT_EQ(1, eof);
  close(p[0]);
  EXPECT_EQ(IO_STREAM_TERM, get_string_from_pipe(p[0], buf, 4));

  // The terminator goes after the bytes unless the last one is a line feed.
  ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
  memset(buf, 'z', sizeof(buf));
  ASSERT_EQ(2, write(p[1], "ok", 2));
  EXPECT_EQ(IO_STREAM_OKAY, get_string_from_pipe(p[0], buf, 8));
  EXPECT_STREQ("ok", buf);
  close(p[0]);
  close(p[1]);
}

TEST(ReadFromChild, StreamStatusTexts)
{
  EXPECT_STREQ("okay", stream_status_to_string(IO_STREAM_OKAY));
  EXPECT_STREQ("temporarily unavailable", stream_status_to_string(IO_STREAM_EAGAIN));
  EXPECT_STREQ("terminated", stream_status_to_string(IO_STREAM_TERM));
  EXPECT_STREQ("closed", stream_status_to_string(IO_STREAM_CLOSED));
  LogCapture log;
  EXPECT_STREQ("unknown", stream_status_to_string(static_cast<stream_status>(7)));
  EXPECT_STREQ("unknown", stream_status_to_string(static_cast<stream_status>(7)));
  EXPECT_EQ(1, log.count("should not have been reached"));
}

TEST(SplitLines, CrLfAndUnprintables)
{
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"ab\r\n\r\ncd", {"ab", "cd"}},
      {"one\ntwo\n", {"one", "two"}},
      {"\r\r\n", {}},
      {std::string("bell\x07here\n\x7f", 11), {"bell.here", "."}},
      {"", {}},
  };
  for (const auto &c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    smartlist_t *sl = smartlist_new();
    EXPECT_EQ(static_cast<int>(c.lines.size()),
              zub_split_lines(sl, buf.data(), static_cast<int>(c.in.size())));
    EXPECT_EQ(c.lines, strings_of(sl)) << c.in;
    smartlist_free(sl);
  }
}

TEST(JoinWinCmdline, QuotingRules)
{
  struct Case {
    std::vector<const char *> args;
    const char *expected;
  } cases[] = {
      {{"a", "bc"}, "a bc"},
      {{"with space", "tab\there"}, "\"with space\" \"tab\there\""},
      {{""}, "\"\""},
      {{"a\"b"}, "a\\\"b"},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"a\\b\\"}, "a\\b\\"},
      {{"ends in \\"}, "\"ends in \\\\\""},
      {{"x y\\\\"}, "\"x y\\\\\\\\\""},
  };
  for (auto &c : cases) {
    c.args.push_back(nullptr);
    char *out = zub_join_win_cmdline(c.args.data());
    EXPECT_STREQ(c.expected, out);
    zub_free(out);
  }
}

namespace {
int callback_runs[2];
void count_run(int, void *which)
{
  ++callback_runs[*static_cast<int *>(which)];
}
}  // namespace

TEST(Waitpid, SecondRegistrationDisplacesTheFirst)
{
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    _exit(0);
  int first = 0, second = 1;
  callback_runs[0] = callback_runs[1] = 0;
  const unsigned before = waitpid_n_pending();
  waitpid_callback_t *a = set_waitpid_callback(pid, count_run, &first);
  waitpid_callback_t *b;
  {
    LogCapture log;
    b = set_waitpid_callback(pid, count_run, &second);
    EXPECT_TRUE(log.contains("Replaced a waitpid monitor on pid"));
  }
  EXPECT_EQ(0u, a->running);
  EXPECT_EQ(1u, b->running);
  EXPECT_EQ(before + 1, waitpid_n_pending());
  // The displaced entry is freed without touching the map.
  clear_waitpid_callback(a);
  EXPECT_EQ(before + 1, waitpid_n_pending());

  wait_until_exited(pid);
  notify_pending_waitpid_callbacks();
  EXPECT_EQ(0, callback_runs[0]);
  EXPECT_EQ(1, callback_runs[1]);
  EXPECT_EQ(0u, b->running);
  EXPECT_EQ(before, waitpid_n_pending());
  clear_waitpid_callback(b);
  clear_waitpid_callback(nullptr);
}
