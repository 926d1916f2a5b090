/*
 * Drives the logging system end to end: messages go in through the logging calls and come out in
 * files, callbacks, redirected standard output or a fake system log, where the tests compare them.
 * Sinks, queues and settings are global, so the LogTest fixture empties them before each of its
 * tests and restores the usual state afterwards. Replacing sinks follows one order throughout:
 * mark the old ones as temporary, add the new ones, then either close the marked ones or roll
 * back. The last tests cover bug reports, locking between threads and misuse that ends the
 * process.
 */
#include "lib/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/err/backtrace.h"
#include "lib/err/sigsafe_log.h"
#include "lib/log/log_internal.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/wallclock.h"
#include "zub_version.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace {

// One message as a callback received it. The text is copied, so it does not depend on the logger's
// buffer after the callback returns.
struct Captured {
  int severity;
  log_domain_mask_t domain;
  std::string msg;
};
std::vector<Captured> cb1_msgs, cb2_msgs;
int pending_hook_calls = 0;

void cb1(int severity, log_domain_mask_t domain, const char *msg)
{
  cb1_msgs.push_back({severity, domain, msg});
}
void cb2(int severity, log_domain_mask_t domain, const char *msg)
{
  cb2_msgs.push_back({severity, domain, msg});
}
void pending_hook()
{
  ++pending_hook_calls;
}

// min is the least severe level wanted and max the most severe: range(LOG_NOTICE, LOG_ERR) takes
// notice, warn and err.
log_severity_list_t range(int min, int max)
{
  log_severity_list_t s;
  set_log_severity_config(min, max, &s);
  return s;
}

// The time stamp, in the form "Jan 02 03:04:05.678 " with three digits of milliseconds.
const std::string PREFIX = R"(^[A-Z][a-z]{2} [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{3} )";

// Each test starts with no sink and no queue, and leaves the test binary's
// standard-error sink in place again.
class LogTest : public ::testing::Test {
 protected:
  // The message vectors and the hook counter are globals that outlive a test, so they are cleared
  // along with the sinks.
  void SetUp() override
  {
    logs_free_all();
    init_logging(1);
    cb1_msgs.clear();
    cb2_msgs.clear();
    pending_hook_calls = 0;
  }
  // Besides the sinks, this undoes the settings a test may have changed: domain names in lines,
  // time granularity and the descriptors for crash messages. The global minimum is set last
  // because adding the sink changes it.
  void TearDown() override
  {
    logs_free_all();
    init_logging(1);
    logs_set_domain_logging(0);
    set_log_time_granularity(1);
    zub_log_reset_sigsafe_err_fds();
    log_severity_list_t s = range(LOG_DEBUG, LOG_ERR);
    add_stream_log(&s, "<stderr>", 2);
    log_global_min_severity_ = LOG_NOTICE;
  }
  std::string path(const char *name)
  {
    return dir_.path(name);
  }
  // Opens (creating) a file for appending, as the configuration code does.
  int open_log(const std::string &p)
  {
    // O_APPEND keeps what an earlier sink wrote when a test opens the same path again.
    return open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  static std::string read(const std::string &p)
  {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Adds a file sink and returns its path; the opening line is checked here.
  std::string add_file(const char *name, int min, int max)
  {
    std::string p = path(name);
    log_severity_list_t s = range(min, max);
    EXPECT_EQ(add_file_log(&s, p.c_str(), open_log(p)), 0);
    return p;
  }
  // The file's lines after its opening line.
  static std::vector<std::string> body(const std::string &p)
  {
    std::vector<std::string> l = lines_of(read(p));
    // An empty file has no opening line to drop, and erasing from an empty vector is undefined.
    if (!l.empty())
      l.erase(l.begin());
    return l;
  }

  TempDir dir_;
};

// Points descriptor 1 at a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string &p)
  {
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // switched.
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 1 now refers to the file by itself, so fd can be closed.
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile()
  {
    // Flushed while descriptor 1 is still the file; otherwise buffered text would land on the real
    // standard output.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST_F(LogTest, FileSinkLineFormatAndOpeningLine)
{
  std::string p = add_file("a.log", LOG_NOTICE, LOG_ERR);
  log_warn(LD_GENERAL, "hello %d", 5);
  log_info(LD_GENERAL, "not wanted");
  log_notice(LD_NET | LD_NOFUNCNAME, "%s", "plain");
  std::vector<std::string> l = lines_of(read(p));
  // The opening line, the warning and the notice; the info message is below the sink's range.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(re_search(
      l[0], PREFIX + R"(\[notice\] Zub )" + ZUB_VERSION_TEXT +
                       R"( opening new log file\.$)"))
      << l[0];
  EXPECT_TRUE(re_search(l[1], PREFIX + R"(\[warn\] hello 5$)")) << l[1];
  EXPECT_TRUE(re_search(l[2], PREFIX + R"(\[notice\] plain$)")) << l[2];

  // Reopening a file that has content: no "new ", and the application name.
  logs_free_all();
  init_logging(1);
  log_set_application_name("Tester 9");
  log_severity_list_t s = range(LOG_NOTICE, LOG_ERR);
  // The file already holds three lines, so this opening line is the fourth and does not say "new".
  ASSERT_EQ(add_file_log(&s, p.c_str(), open_log(p)), 0);
  l = lines_of(read(p));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_TRUE(re_search(l[3], PREFIX + R"(\[notice\] Tester 9 opening log file\.$)"))
      << l[3];
  // The name is global and TearDown() does not reset it.
  log_set_application_name(nullptr);
}

TEST_F(LogTest, FunctionNameAndBugFormatting)
{
  std::string p = add_file("a.log", LOG_DEBUG, LOG_ERR);
  // The function name appears for debug and info messages and for bugs, but not for an ordinary
  // warning. LD_NOFUNCNAME takes it away.
  log_fn_(LOG_WARN, LD_BUG, "myfn", "broken %s", "thing");
  log_fn_(LOG_WARN, LD_GENERAL, "myfn", "general");
  log_fn_(LOG_INFO, LD_GENERAL, "myfn", "info");
  log_fn_(LOG_DEBUG, LD_GENERAL | LD_NOFUNCNAME, "myfn", "quiet");
  // Only a domain of exactly LD_BUG counts as a bug, so the extra flag also removes "Bug:" and the
  // version suffix.
  log_fn_(LOG_ERR, LD_BUG | LD_NOFUNCNAME, "myfn", "not exactly bug");
  // Without a function name the line is still marked as a bug and keeps its suffix.
  zub_log(LOG_WARN, LD_BUG, "no function");
  std::vector<std::string> l = body(p);
  ASSERT_EQ(l.size(), 6u);
  const std::string bug_suffix = std::string(" (on Zub ") + ZUB_VERSION_TEXT + " " +
                                 ZUB_GIT_REVISION + ")";
  EXPECT_EQ(std::string(zub_bug_suffix), bug_suffix);
  EXPECT_TRUE(re_search(l[0], PREFIX + R"(\[warn\] myfn\(\): Bug: broken thing)"))
      << l[0];
  EXPECT_TRUE(l[0].size() > bug_suffix.size() &&
              l[0].compare(l[0].size() - bug_suffix.size(), bug_suffix.size(), bug_suffix) == 0)
      << l[0];
  EXPECT_TRUE(re_search(l[1], PREFIX + R"(\[warn\] general$)")) << l[1];
  EXPECT_TRUE(re_search(l[2], PREFIX + R"(\[info\] myfn\(\): info$)")) << l[2];
  EXPECT_TRUE(re_search(l[3], PREFIX + R"(\[debug\] quiet$)")) << l[3];
  EXPECT_TRUE(re_search(l[4], PREFIX + R"(\[err\] not exactly bug$)")) << l[4];
  EXPECT_TRUE(re_search(l[5], PREFIX + R"(\[warn\] Bug: no function \(on Zub )"))
      << l[5];
}

TEST_F(LogTest, OverlongMessageIsTruncated)
{
  std::string p = add_file("a.log", LOG_NOTICE, LOG_ERR);
  const std::string big(20000, 'x');
  log_warn(LD_GENERAL, "%s", big.c_str());
  update_approx_time(1000);
  ratelim_t lim = RATELIM_INIT(60);
  // The last message was let through at 900 and the time is now 1000, past the 60 seconds, so this
  // one goes out with a suffix that reports three.
  lim.last_allowed = 900;
  lim.n_calls_since_last_time = 3;
  log_fn_ratelim_(&lim, LOG_WARN, LD_GENERAL, "f", "%s", big.c_str());
  // A message that just fits keeps its suffix.
  lim.last_allowed = 900;
  // The call above used the limiter up, so it is filled again.
  lim.n_calls_since_last_time = 3;
  log_fn_ratelim_(&lim, LOG_WARN, LD_GENERAL, "f", "short");
  const std::string text = read(p);
  std::vector<std::string> l = lines_of(text);
  ASSERT_EQ(l.size(), 4u);
  for (int i : {1, 2}) {
    // 10239 bytes is the full line with its line feed, which lines_of() has taken off. The
    // marker's 14 characters stand at the very end, so the overlong rate-limited message loses its
    // suffix.
    EXPECT_EQ(l[i].size() + 1, 10239u);
    EXPECT_EQ(l[i].substr(l[i].size() - 14), "[...truncated]");
  }
  EXPECT_TRUE(re_search(
      l[3], R"(\] short \[3 similar message\(s\) suppressed in last 60 seconds\]$)"))
      << l[3];
  update_approx_time(0);
}

TEST_F(LogTest, RateLimitedLogging)
{
  log_severity_list_t s = range(LOG_NOTICE, LOG_ERR);
  add_callback_log(&s, cb1);
  static ratelim_t lim = RATELIM_INIT(60);
  // 1000 is logged and 1010, 1020 and 1059 are silent. 1060 is exactly 60 seconds on and reports
  // the three, and by 1200 nothing is left to report.
  for (time_t t : {1000, 1010, 1020, 1059, 1060, 1200}) {
    update_approx_time(t);
    log_fn_ratelim(&lim, LOG_WARN, LD_NET, "peer misbehaved");
  }
  update_approx_time(0);
  ASSERT_EQ(cb1_msgs.size(), 3u);
  EXPECT_EQ(cb1_msgs[0].msg, "peer misbehaved\n");
  EXPECT_EQ(cb1_msgs[1].msg,
            "peer misbehaved [3 similar message(s) suppressed in last 60 seconds]\n");
  EXPECT_EQ(cb1_msgs[2].msg, "peer misbehaved\n");
}

TEST_F(LogTest, DomainsInLines)
{
  std::string p = add_file("a.log", LOG_NOTICE, LOG_ERR);
  logs_set_domain_logging(1);
  // Flags such as LD_NOCB steer delivery and are not printed as domains.
  log_warn(LD_GENERAL | LD_NOCB, "one");
  log_warn(LD_NET | LD_CRYPTO, "two");
  log_fn_(LOG_WARN, LD_BUG, "fn", "three");
  std::vector<std::string> l = body(p);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(re_search(l[0], PREFIX + R"(\[warn\] \{GENERAL\} one$)")) << l[0];
  EXPECT_TRUE(re_search(l[1], PREFIX + R"(\[warn\] \{NET,CRYPTO\} two$)"))
      << l[1];
  EXPECT_TRUE(re_search(l[2], PREFIX + R"(\[warn\] \{BUG\} fn\(\): Bug: three)"))
      << l[2];

  // "FS,NET" needs six characters and a NUL, so seven bytes just suffice. With four there is no
  // room for the second name and the text becomes a cut-off error message. An unknown bit prints
  // the whole mask in hexadecimal.
  struct {
    log_domain_mask_t domain;
    size_t buflen;
    const char *want;
  } cases[] = {
      {0, 64, ""},
      {LD_DOS, 64, "DOS"},
      {LD_DOS | LD_GENERAL | LD_NOCB | LD_NOFUNCNAME, 64, "DOS,GENERAL"},
      {(1u << 27) | LD_NET, 64, "<BUG:Unknown domain 8000004>"},
      {LD_HANDSHAKE | LD_NET, 8, "<BUG:Tr"},
      {LD_NET | LD_FS, 7, "FS,NET"},
      {LD_NET | LD_FS, 4, "<BU"},
      {LD_NET | LD_FS, 3, "FS"},  // fewer than 2 bytes left: stop without ","
  };
  for (const auto &c : cases) {
    char buf[64];
    char *end = domain_to_string(c.domain, buf, c.buflen);
    EXPECT_STREQ(buf, c.want) << std::hex << c.domain;
    // The return value points at the terminating NUL, so a caller can go on writing from there.
    EXPECT_EQ(size_t(end - buf), strlen(buf));
  }
}

TEST_F(LogTest, StartupQueueIsReplayedToFilesOnly)
{
  log_enable_startup_queue_for_testing();
  const std::string out = path("stdout.txt");
  std::string file;
  int queued = 0;
  {
    StdoutToFile redirect(out);
    add_temp_log(LOG_NOTICE);
    // With its time stamp and level each line comes to about 1024 bytes, so 70 of them exceed the
    // limit of 65536.
    const std::string chunk(990, 'q');
    // 70 messages of about a kilobyte: the queue stops once 65536 bytes are in.
    for (int i = 0; i < 70; ++i)
      log_notice(LD_GENERAL, "%02d %s", i, chunk.c_str());
    log_info(LD_GENERAL, "below every sink");
    // Read before the flush below empties the queue.
    queued = log_startup_queue_len_for_testing();

    // The configuration's turn: the new sinks replace the temporary one.
    mark_logs_temp();
    log_severity_list_t s = range(LOG_NOTICE, LOG_ERR);
    add_stream_log(&s, "<stdout>", 1);
    file = add_file("a.log", LOG_NOTICE, LOG_ERR);
    close_temp_logs();
    // Comes before the next message, so that the file gets the old messages ahead of the new one.
    flush_log_messages_from_startup();
    log_notice(LD_GENERAL, "after");
  }
  EXPECT_EQ(log_startup_queue_len_for_testing(), 0);
  // Each queued line is about 1024 bytes; the one that crosses 65536 is kept.
  EXPECT_GE(queued, 64);
  EXPECT_LT(queued, 70);

  std::vector<std::string> f = body(file);
  // The replayed messages plus "after"; body() has dropped the opening line.
  ASSERT_EQ(f.size(), size_t(queued) + 1);
  for (int i = 0; i < queued; ++i) {
    char want[16];
    snprintf(want, sizeof(want), "] %02d ", i);
    EXPECT_NE(f[size_t(i)].find(want), std::string::npos) << i;
  }
  EXPECT_NE(f.back().find("] after"), std::string::npos);
  // Standard output showed each message once, when it was logged.
  std::vector<std::string> o = lines_of(read(out));
  // 70 live messages plus "after". A replay to the new standard-output sink would make the count
  // larger.
  ASSERT_EQ(o.size(), 71u);
  EXPECT_NE(o[69].find("] 69 "), std::string::npos);
  EXPECT_NE(o[70].find("] after"), std::string::npos);
}

TEST_F(LogTest, RollbackRestoresThePreviousSinks)
{
  std::string a = add_file("a.log", LOG_NOTICE, LOG_ERR);
  log_severity_list_t s = range(LOG_INFO, LOG_ERR);
  add_callback_log(&s, cb1);
  // The minimum is the least severe level of any sink: the file stops at notice, but the callback
  // takes info.
  EXPECT_EQ(get_min_log_level(), LOG_INFO);

  mark_logs_temp();
  std::string b = add_file("b.log", LOG_DEBUG, LOG_ERR);
  EXPECT_EQ(get_min_log_level(), LOG_DEBUG);
  rollback_log_changes();
  EXPECT_EQ(get_min_log_level(), LOG_INFO);
  EXPECT_EQ(log_global_min_severity_.load(), LOG_INFO);

  smartlist_t *names = smartlist_new();
  zub_log_get_logfile_names(names);
  // The callback has no file name and the second file was rolled back, so only the first remains.
  ASSERT_EQ(smartlist_len(names), 1);
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(names, 0))), a);
  // The strings belong to the caller and are freed one by one before the list.
  SMARTLIST_FOREACH(names, char *, n, zub_free_(n));
  smartlist_free(names);

  log_notice(LD_GENERAL, "after rollback");
  EXPECT_EQ(body(a).size(), 1u);
  EXPECT_TRUE(body(b).empty());
  ASSERT_EQ(cb1_msgs.size(), 1u);
  EXPECT_EQ(cb1_msgs[0].msg, "after rollback\n");

  // The other outcome: the new sinks stay, the old ones go.
  mark_logs_temp();
  std::string c = add_file("c.log", LOG_WARN, LOG_ERR);
  close_temp_logs();
  EXPECT_EQ(get_min_log_level(), LOG_WARN);
  log_warn(LD_GENERAL, "new config");
  // Still one line, so the replaced file no longer receives messages; the callback went with it.
  EXPECT_EQ(body(a).size(), 1u);
  EXPECT_EQ(body(c).size(), 1u);
  EXPECT_EQ(cb1_msgs.size(), 1u);
}

// After a switch to debug, the sinks say so until a new set replaces them;
// a rolled-back change brings the switched sinks, and the answer, back.
TEST_F(LogTest, SwitchToDebugIsRememberedUntilTheSinksAreRebuilt)
{
  add_file("a.log", LOG_NOTICE, LOG_ERR);
  EXPECT_FALSE(logs_switched_to_debug());
  switch_logs_debug();
  EXPECT_TRUE(logs_switched_to_debug());

  mark_logs_temp();
  // Marked sinks no longer count, so the answer changes before any replacement has been added.
  EXPECT_FALSE(logs_switched_to_debug());
  add_file("b.log", LOG_NOTICE, LOG_ERR);
  // Drops b.log and unmarks the old sink, which still has its debug range.
  rollback_log_changes();
  EXPECT_TRUE(logs_switched_to_debug());
  EXPECT_EQ(get_min_log_level(), LOG_DEBUG);

  mark_logs_temp();
  add_file("c.log", LOG_NOTICE, LOG_ERR);
  close_temp_logs();
  EXPECT_FALSE(logs_switched_to_debug());
  EXPECT_EQ(get_min_log_level(), LOG_NOTICE);
}

TEST_F(LogTest, DeferredCallbacks)
{
  log_severity_list_t s = range(LOG_NOTICE, LOG_ERR);
  add_callback_log(&s, cb1);
  add_callback_log(&s, cb2);
  logs_set_pending_callback_callback(pending_hook);
  // LD_NOCB keeps the message from the callbacks for now, and it waits in a queue instead.
  log_notice(LD_GENERAL | LD_NOCB, "first");
  log_notice(LD_GENERAL | LD_NOCB, "second");
  EXPECT_TRUE(cb1_msgs.empty());
  EXPECT_EQ(log_pending_cb_len_for_testing(), 2);
  // Two messages wait but the hook ran once: it is told when the queue stops being empty, not
  // about every message.
  EXPECT_EQ(pending_hook_calls, 1);

  // A message that may reach callbacks delivers the deferred ones first.
  log_notice(LD_GENERAL, "third");
  EXPECT_EQ(log_pending_cb_len_for_testing(), 0);
  for (const auto *v : {&cb1_msgs, &cb2_msgs}) {
    ASSERT_EQ(v->size(), 3u);
    EXPECT_EQ((*v)[0].msg, "first\n");
    EXPECT_EQ((*v)[1].msg, "second\n");
    EXPECT_EQ((*v)[2].msg, "third\n");
    // The delivered message keeps its flag.
    EXPECT_EQ((*v)[0].domain, LD_GENERAL | LD_NOCB);
  }
  log_notice(LD_GENERAL | LD_NOCB, "fourth");
  // The queue had been emptied by the third message, so this one calls the hook again.
  EXPECT_EQ(pending_hook_calls, 2);
  flush_pending_log_callbacks();
  EXPECT_EQ(cb2_msgs.back().msg, "fourth\n");

  change_callback_log_severity(LOG_ERR, LOG_ERR, cb1);
  log_warn(LD_GENERAL, "only cb2");
  // cb1 takes errors only by now and stays at four messages, while cb2 gets its fifth.
  EXPECT_EQ(cb1_msgs.size(), 4u);
  EXPECT_EQ(cb2_msgs.size(), 5u);
  EXPECT_EQ(get_min_log_level(), LOG_NOTICE);
  switch_logs_debug();
  EXPECT_EQ(get_min_log_level(), LOG_DEBUG);
  log_debug(LD_GENERAL, "everything");
  // Debug messages carry the function name, and the body of a test is a method called TestBody.
  EXPECT_EQ(cb1_msgs.back().msg, "TestBody(): everything\n");
}

namespace {

// One call to the fake system log. For "open", a and b hold the option and the facility; for
// "write", a holds the priority.
struct SyslogCall {
  std::string what;
  int a, b;
  std::string text;
};
std::vector<SyslogCall> syslog_calls;
void fake_open(const char *ident, int option, int facility)
{
  syslog_calls.push_back({"open", option, facility, ident});
}
void fake_write(int priority, const char *msg)
{
  syslog_calls.push_back({"write", priority, 0, msg});
}
void fake_close()
{
  syslog_calls.push_back({"close", 0, 0, ""});
}
const log_syslog_ops_t fake_syslog = {fake_open, fake_write, fake_close};

}  // namespace

TEST_F(LogTest, SyslogThroughTheSeam)
{
  syslog_calls.clear();
  const log_syslog_ops_t *old = log_set_syslog_ops(&fake_syslog);
  log_severity_list_t s = range(LOG_INFO, LOG_ERR);
  EXPECT_EQ(add_syslog_log(&s, "relay1"), 0);
  mark_logs_temp();
  // The system log is already open, so this adds a second sink without opening it again, and the
  // new name has no effect.
  EXPECT_EQ(add_syslog_log(&s, "ignored"), 0);
  log_info(LD_NET | LD_NOFUNCNAME, "to syslog %d", 7);
  close_temp_logs();  // the first sink goes; the system log stays open
  log_err(LD_GENERAL, "again");
  mark_logs_temp();
  close_temp_logs();  // the last one closes it
  // Restored before the first assertion, so a failure cannot leave the fake in place for later
  // tests.
  log_set_syslog_ops(old);

  // One open for two sinks, two writes of the first message, one write after the first sink is
  // gone, and a close with the last sink.
  ASSERT_EQ(syslog_calls.size(), 5u);
  EXPECT_EQ(syslog_calls[0].what, "open");
  EXPECT_EQ(syslog_calls[0].text, "Zub-relay1");
  EXPECT_EQ(syslog_calls[0].a, LOG_PID | LOG_NDELAY);
  EXPECT_EQ(syslog_calls[0].b, LOG_DAEMON);
  // Two sinks, one message each.
  for (int i : {1, 2}) {
    EXPECT_EQ(syslog_calls[i].what, "write");
    EXPECT_EQ(syslog_calls[i].a, LOG_INFO);
    EXPECT_EQ(syslog_calls[i].text, "to syslog 7\n");
  }
  EXPECT_EQ(syslog_calls[3].what, "write");
  EXPECT_EQ(syslog_calls[3].a, LOG_ERR);
  EXPECT_EQ(syslog_calls[4].what, "close");
}

TEST_F(LogTest, FailuresOfFileSinks)
{
  log_severity_list_t s = range(LOG_NOTICE, LOG_ERR);
  EXPECT_EQ(add_file_log(&s, "bad", -1), -1);
  // A descriptor that cannot be written: the opening line fails, no sink stays.
  std::string p = path("ro.log");
  // Creates the file, so that the read-only open below finds something to open.
  close(open_log(p));
  EXPECT_EQ(add_file_log(&s, p.c_str(), open(p.c_str(), O_RDONLY)), -1);
  // With no sink left the minimum falls back to the most severe level.
  EXPECT_EQ(get_min_log_level(), LOG_ERR);

  // A stream that stops taking writes is marked dead and left alone.
  int fd = open(p.c_str(), O_RDONLY);
  // A stream sink gets no opening line, so the bad descriptor goes unnoticed until the first
  // message.
  add_stream_log(&s, "<ro>", fd);
  log_warn(LD_GENERAL, "lost");
  add_stream_log(&s, "<stdout>", 1);
  zub_log_update_sigsafe_err_fds();
  const int *fds;
  // The dead sink is left out and only standard output remains.
  ASSERT_EQ(zub_log_get_sigsafe_err_fds(&fds), 1);
  EXPECT_EQ(fds[0], 1);
  close(fd);
}

TEST_F(LogTest, SigsafeDescriptorsFollowTheSinks)
{
  const int *fds;
  log_severity_list_t err_general = {};
  // The sink takes general errors and nothing else, which makes it fit for bug reports.
  err_general.masks[SEVERITY_MASK_IDX(LOG_ERR)] = LD_GENERAL;
  log_severity_list_t err_net = {};
  err_net.masks[SEVERITY_MASK_IDX(LOG_ERR)] = LD_NET;

  add_stream_log(&err_general, "<stdout>", 1);
  zub_log_update_sigsafe_err_fds();
  ASSERT_EQ(zub_log_get_sigsafe_err_fds(&fds), 1);
  EXPECT_EQ(fds[0], 1);

  add_stream_log(&err_general, "<stderr>", 2);
  std::string p = add_file("a.log", LOG_ERR, LOG_ERR);
  add_stream_log(&err_net, "<net only>", 1000);  // takes no bug reports
  add_temp_log(LOG_ERR);                         // temporary: left out
  zub_log_update_sigsafe_err_fds();
  const int n = zub_log_get_sigsafe_err_fds(&fds);
  // Three of the five sinks qualify. Standard error comes first and standard output last, although
  // standard output was added before it.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(fds[0], 2);
  EXPECT_GT(fds[1], 2);  // the file, newer than the standard streams
  EXPECT_EQ(fds[2], 1);
}

TEST_F(LogTest, TruncateLogs)
{
  std::string p = add_file("a.log", LOG_NOTICE, LOG_ERR);
  log_warn(LD_GENERAL, "something");
  EXPECT_FALSE(read(p).empty());
  truncate_logs();
  EXPECT_TRUE(read(p).empty());
  log_warn(LD_GENERAL, "again");
  // The file starts again without an opening line, so the new message is its only one.
  EXPECT_EQ(lines_of(read(p)).size(), 1u);
}

TEST_F(LogTest, TimeGranularity)
{
  std::string p = add_file("a.log", LOG_NOTICE, LOG_ERR);
  // Times are given in steps of a minute, so seconds and milliseconds read 00.000.
  set_log_time_granularity(60000);
  log_warn(LD_GENERAL, "coarse");
  set_log_time_granularity(0);  // taken as 1 ms
  log_warn(LD_GENERAL, "fine");
  std::vector<std::string> l = body(p);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(re_search(l[0], R"(^[A-Z][a-z]{2} [0-9][0-9] [0-9][0-9]:[0-9][0-9]:00\.000 )"))
      << l[0];
}

TEST_F(LogTest, ThreadsWriteWholeLines)
{
  std::string p = add_file("a.log", LOG_NOTICE, LOG_ERR);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so thread 2 writes a hundred times "c", and a line
      // mixed from two threads would show.
      for (int i = 0; i < 200; ++i)
        log_notice(LD_GENERAL, "thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
    });
  }
  for (auto &th : threads)
    th.join();
  std::vector<std::string> l = body(p);
  ASSERT_EQ(l.size(), 800u);
  for (const std::string &line : l) {
    const size_t at = line.find("] thread ");
    ASSERT_NE(at, std::string::npos) << line;
    // "] thread " has nine characters, so the digit is at offset 9 from the match.
    const int t = line[at + 9] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    EXPECT_TRUE(line.size() > 100 && line.substr(line.size() - 101) == " " + std::string(100, char('a' + t)))
        << line;
  }
}

TEST_F(LogTest, BugReportsThroughRealLogging)
{
  log_severity_list_t s = range(LOG_WARN, LOG_ERR);
  add_callback_log(&s, cb1);
  const char *absent = nullptr;
  // The stack trace's heading also says "Non-fatal assertion", so it is excluded to count each
  // report once.
  auto is_report = [](const Captured &c) {
    return c.msg.find("Non-fatal assertion") != std::string::npos &&
           c.msg.find("Stack trace") == std::string::npos;
  };
  // Three failures a round: the site reports in the first round, is silent
  // in the second, and reports again after a new generation is started.
  int reports_by_round[3] = {};
  // Starts a new generation first, so the first round does not depend on earlier reports.
  zub_bug_reset_once_reports_for_test();
  for (int round = 0; round < 3; ++round) {
    if (round == 2)
      zub_bug_reset_once_reports_for_test();
    const size_t before = cb1_msgs.size();
    for (int i = 0; i < 3; ++i) {
      // The check is silenced by place in the code, so all rounds must pass through this same
      // line.
      if (zub_bug_if_once(absent == nullptr))
        continue;
    }
    for (size_t k = before; k < cb1_msgs.size(); ++k)
      reports_by_round[round] += is_report(cb1_msgs[k]);
  }
  EXPECT_EQ(reports_by_round[0], 1);
  EXPECT_EQ(reports_by_round[1], 0);
  EXPECT_EQ(reports_by_round[2], 1);
  ASSERT_FALSE(cb1_msgs.empty());
  EXPECT_TRUE(re_search(
      cb1_msgs[0].msg,
      R"(^zub_bug_occurred_\(\): Bug: tests/lib/log/log_test\.cc:[0-9]+: .*TestBody: )"
                 R"(Non-fatal assertion !\(absent == nullptr\) failed\. \(Future instances of )"
                 R"(this warning will be silenced\.\) \(on Zub )"))
      << cb1_msgs[0].msg;
  EXPECT_EQ(cb1_msgs[0].domain, LD_BUG);
  EXPECT_EQ(cb1_msgs[0].severity, LOG_WARN);
  EXPECT_NE(cb1_msgs[1].msg.find("Bug: Non-fatal assertion !(absent == nullptr) failed in "),
            std::string::npos)
      << cb1_msgs[1].msg;
  EXPECT_NE(cb1_msgs[1].msg.find(". Stack trace:"), std::string::npos);

  cb1_msgs.clear();
  const int x = 1;
  // A condition that does not hold returns false and logs nothing.
  EXPECT_FALSE(zub_bug_if(x == 2));
  EXPECT_TRUE(cb1_msgs.empty());
  zub_unreachable();
  ASSERT_FALSE(cb1_msgs.empty());
  EXPECT_TRUE(re_search(
      cb1_msgs[0].msg, R"(: This line should not have been reached\. \(on Zub )"))
      << cb1_msgs[0].msg;
  EXPECT_NE(cb1_msgs[1].msg.find("Line unexpectedly reached at "), std::string::npos);
}

namespace {
// 0: idle; 1: a callback is running under the log lock; 2: another thread is
// logging a stack trace; 3: done.
std::atomic<int> trace_stage{0};

// Signals stage 2 before it logs, so the waiting callback goes on just as this thread is about to
// need the log lock.
void trace_logger(int severity, unsigned domain, const char *fmt, ...)
{
  trace_stage.store(2);
  va_list ap;
  va_start(ap, fmt);
  logv(severity, domain, nullptr, nullptr, fmt, ap);
  va_end(ap);
}

// Acts on the first "trigger" message only. Its own bug report is logged while the stage is no
// longer 0, so it cannot start the wait again.
void bug_reporting_cb(int, log_domain_mask_t, const char *msg)
{
  if (trace_stage.load() != 0 || !strstr(msg, "trigger"))
    return;
  trace_stage.store(1);
  // Holds the log lock until the other thread has begun its trace, which brings about the overlap
  // under test.
  while (trace_stage.load() < 2)
    std::this_thread::yield();
  const char *absent = nullptr;
  (void)zub_bug_if(absent == nullptr);
}
}  // namespace

// A bug reported from a log callback (under the log lock) while another
// thread is writing its own stack trace: both must finish.
TEST_F(LogTest, BugReportInCallbackDuringAnotherTrace)
{
  // Runs in a child process, so a hang or crash cannot take the other tests along. The main
  // thread's message starts the callback, the callback releases the worker, and the worker's trace
  // releases the callback.
  EXPECT_EXIT(
      {
        alarm(30);  // a deadlock ends the child by SIGALRM
        log_severity_list_t s = range(LOG_WARN, LOG_ERR);
        add_callback_log(&s, bug_reporting_cb);
        std::thread worker([] {
          // The trace must not begin before the callback holds the log lock.
          while (trace_stage.load() < 1)
            std::this_thread::yield();
          log_backtrace_impl(LOG_WARN, LD_GENERAL, "worker", trace_logger);
        });
        log_warn(LD_GENERAL, "trigger");
        worker.join();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {
// logv() takes a va_list, so this builds one from ordinary arguments.
void call_logv(int severity, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  logv(severity, LD_GENERAL, nullptr, nullptr, format, ap);
  va_end(ap);
}
}  // namespace

TEST(LogDeathTest, MisuseIsARawAssertion)
{
  EXPECT_DEATH(call_logv(LOG_DEBUG + 1, "x"),
               "severity >= LOG_ERR && severity <= LOG_DEBUG");
  // 2 is one step more severe than err, the first level that has a name.
  EXPECT_DEATH(log_level_to_string(2), "Raw assertion failed at .*: 0");
  EXPECT_DEATH(zub_require(1 == 2), "Assertion 1 == 2 failed; aborting.");
}
