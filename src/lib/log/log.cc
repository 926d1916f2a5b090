// Log sinks, line formatting, the start-up and deferred-callback queues.
#include "lib/log/log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "lib/wallclock/time_to_tm.h"
#include "lib/err/raw_assert.h"
#include "lib/err/sigsafe_log.h"
#include "lib/fdio/fdio.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/log_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"
#include "zub_version.h"

const int LOG_WARN_ = LOG_WARN;
const int LOG_NOTICE_ = LOG_NOTICE;
// The highest level number that some sink accepts (less severe levels have higher numbers),
// recomputed on each change to the sinks or their severities. It is atomic so that it can be read
// without the log lock. A stale value does little harm, since logfile_wants_message() decides
// again under the lock.
std::atomic<int> log_global_min_severity_{LOG_NOTICE};

const char zub_bug_suffix[] = " (on Zub " ZUB_VERSION_TEXT " " ZUB_GIT_REVISION ")";

namespace {

// One sink.
struct logfile_t {
  logfile_t *next;  // newest first
  char *filename;   // path, or "<stdout>", "<stderr>", "<temp>", "<callback>", "<syslog>"
  int fd;           // -1 when none
  bool seems_dead;  // a write failed; it receives nothing more
  bool needs_close; // the descriptor is ours
  // Closed by the next close_temp_logs(); rollback_log_changes() flips it to tell old sinks from
  // new ones.
  bool is_temporary;
  bool switched_to_debug;  // its configured severities were overridden
  bool is_syslog;
  bool is_android;  // never set on this platform
  char *android_tag;
  // Called with the log lock held; a sink with a callback has no descriptor.
  log_callback callback;
  // The sink's own copy: one mask of accepted domains for each severity.
  log_severity_list_t *severities;
};

// An entry of the start-up queue or of the deferred-callback queue.
struct pending_log_message_t {
  int severity;
  log_domain_mask_t domain;
  char *fullmsg;  // the whole line; null on the deferred-callback queue
  char *msg;      // the line from the end of its prefix
};

// Once this many bytes are queued no further start-up line is kept; the line that crosses the
// limit is still stored whole.
constexpr size_t MAX_STARTUP_MSG_LEN = 1 << 16;
constexpr size_t LOG_LINE_BUF_LEN = 10240;
constexpr char TRUNCATED_STR[] = "[...truncated]";
constexpr size_t TRUNCATED_STR_LEN = sizeof(TRUNCATED_STR) - 1;
constexpr log_domain_mask_t ALL_BITS = ~log_domain_mask_t(0);
constexpr const char *MONTH_ABBREVS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The log lock (recursive) guards everything below, and is held while lines
// are written and callbacks run.
zub_mutex_t log_mutex;
// lock_logs() asserts this, so init_logging() has to run before anything that takes the lock.
bool log_mutex_initialized = false;
logfile_t *logfiles = nullptr;
// In milliseconds, at least 1, since log_prefix_() divides by it.
int log_time_granularity = 1;
int log_domains_are_logged = 0;
// Cleared by init_logging() on request, by the start-up flush and by logs_free_all().
int queue_startup_messages = 1;
smartlist_t *pending_startup_messages = nullptr;
size_t pending_startup_messages_len = 0;
// LD_NOCB messages meant for callback sinks, waiting for flush_pending_log_callbacks().
smartlist_t *pending_cb_messages = nullptr;
pending_callback_callback pending_cb_cb = nullptr;
// Number of system log sinks: the first one opens the system log and the last one to go closes it.
int syslog_count = 0;
char *appname = nullptr;

void system_openlog(const char *ident, int option, int facility)
{
  openlog(ident, option, facility);
}
void system_syslog(int priority, const char *msg)
{
  // The message is an argument and not the format, so a percent sign in it is harmless.
  syslog(priority, "%s", msg);
}
void system_closelog(void)
{
  closelog();
}
const log_syslog_ops_t system_syslog_ops = {system_openlog, system_syslog, system_closelog};
const log_syslog_ops_t *syslog_ops = &system_syslog_ops;

void lock_logs()
{
  zub_raw_require(log_mutex_initialized);
  zub_mutex_acquire(&log_mutex);
}

void unlock_logs()
{
  zub_mutex_release(&log_mutex);
}

pending_log_message_t *pending_log_message_new(int severity, log_domain_mask_t domain,
                                               const char *fullmsg, const char *msg)
{
  pending_log_message_t *m = zub_new_zero<pending_log_message_t>();
  m->severity = severity;
  m->domain = domain;
  // Both strings are copied because logv() formats into a buffer on its stack, which the queue
  // outlives.
  m->fullmsg = fullmsg ? zub_strdup(fullmsg) : nullptr;
  m->msg = zub_strdup(msg);
  return m;
}

void pending_log_message_free_(pending_log_message_t *m)
{
  if (!m)
    return;
  zub_free(m->fullmsg);
  zub_free(m->msg);
  zub_free_(m);
}
#define pending_log_message_free(m) FREE_AND_NULL(pending_log_message_free_, (m))

void free_pending_messages(smartlist_t *msgs)
{
  if (!msgs)
    return;
  SMARTLIST_FOREACH(msgs, pending_log_message_t *, m, pending_log_message_free(m));
  smartlist_free(msgs);
}

bool logfile_is_external(const logfile_t *lf)
{
  return lf->is_syslog || lf->is_android;
}

bool logfile_wants_message(const logfile_t *lf, int severity, log_domain_mask_t domain)
{
  // One shared bit is enough: a message in several domains passes when the sink takes any of them.
  if (!(lf->severities->masks[SEVERITY_MASK_IDX(severity)] & domain))
    return false;
  // A sink without descriptor, callback or system log has nowhere to write.
  if (lf->fd < 0 && !logfile_is_external(lf) && !lf->callback)
    return false;
  return !lf->seems_dead;
}

bool should_log_function_name(log_domain_mask_t domain, int severity)
{
  if (domain & LD_NOFUNCNAME)
    return false;
  // LOG_INFO and LOG_DEBUG lines name their function, and bug reports do so at every severity.
  return severity >= LOG_INFO || (domain & LD_BUG);
}

// The time stamp and severity; returns the length written (cut to buf_len-1).
size_t log_prefix_(char *buf, size_t buf_len, int severity)
{
  struct timeval now;
  zub_gettimeofday(&now);
  time_t t = now.tv_sec;
  int ms;
  // From one second up, the seconds are rounded down and the milliseconds read 000. The division
  // drops part seconds, so 2500 works like 2000 and time 1003 is stamped as 1002.
  if (log_time_granularity >= 1000) {
    t -= t % (log_time_granularity / 1000);
    ms = 0;
  } else {
    ms = int(now.tv_usec / 1000);
    // With a granularity of 100, 457 ms is stamped as 400.
    ms -= ms % log_time_granularity;
  }
  struct tm tm;
  zub_localtime_r_msg(&t, &tm, nullptr);
  // "%b %d %H:%M:%S.%.3i [%s] " written by hand: the month is English
  // whatever the locale, and printf would be most of the cost of a line.
  char tmp[64];
  char *cp = tmp;
  auto two = [&cp](int v) {
    *cp++ = char('0' + v / 10 % 10);
    *cp++ = char('0' + v % 10);
  };
  memcpy(cp, MONTH_ABBREVS[tm.tm_mon], 3);
  cp += 3;
  *cp++ = ' ';
  two(tm.tm_mday);
  *cp++ = ' ';
  two(tm.tm_hour);
  *cp++ = ':';
  two(tm.tm_min);
  *cp++ = ':';
  two(tm.tm_sec);
  *cp++ = '.';
  *cp++ = char('0' + ms / 100 % 10);
  // The hundreds digit is already out, so 45 ms ends up as 045.
  two(ms % 100);
  *cp++ = ' ';
  *cp++ = '[';
  const char *name = log_level_to_string(severity);
  const size_t name_len = strlen(name);
  memcpy(cp, name, name_len);
  cp += name_len;
  *cp++ = ']';
  *cp++ = ' ';
  // buf_len must be at least 1, or the subtraction wraps.
  const size_t len = std::min(size_t(cp - tmp), buf_len - 1);
  memcpy(buf, tmp, len);
  buf[len] = '\0';
  return len;
}

// Hands one message to one sink. `buf` is the whole line of `msg_len` bytes.
void logfile_deliver(logfile_t *lf, const char *buf, size_t msg_len, const char *msg_after_prefix,
                     log_domain_mask_t domain, int severity, bool *callbacks_deferred)
{
  // The system log and callbacks get the text after the prefix; a descriptor gets the whole line.
  if (lf->is_syslog) {
    syslog_ops->write(severity, msg_after_prefix);
  } else if (lf->is_android) {
    // Not on this platform.
  } else if (lf->callback) {
    // LD_NOCB marks a message during which no callback may run, so it is queued for a later flush
    // instead.
    if (domain & LD_NOCB) {
      // One entry serves all callback sinks, because the flush offers it to each of them. The
      // caller's flag stops the next callback sink from queueing the same message again.
      if (!*callbacks_deferred && pending_cb_messages) {
        smartlist_add(pending_cb_messages,
                      pending_log_message_new(severity, domain, nullptr, msg_after_prefix));
        *callbacks_deferred = true;
        // Notifies only on the step from empty to one entry; later entries wait for the same
        // flush.
        if (smartlist_len(pending_cb_messages) == 1 && pending_cb_cb)
          pending_cb_cb();
      }
    } else {
      // The lock is held but recursive, so a callback that logs does not block on its own thread.
      // It must not remove sinks, because the caller is walking the list.
      lf->callback(severity, domain, msg_after_prefix);
    }
  } else if (write_all_to_fd_minimal(lf->fd, buf, msg_len) < 0) {
    // Logging this failure would come straight back here, so the sink is only marked and then
    // skipped.
    lf->seems_dead = true;
  }
}

void logfile_free_(logfile_t *lf)
{
  // Releases memory only; close_log() has to run first to deal with the descriptor and the system
  // log count.
  if (!lf)
    return;
  zub_free(lf->filename);
  zub_free(lf->android_tag);
  zub_free(lf->severities);
  zub_free_(lf);
}
#define logfile_free(lf) FREE_AND_NULL(logfile_free_, (lf))

void close_log(logfile_t *lf)
{
  // Only descriptors given to add_file_log() are closed. Those of stream and temporary sinks stay
  // open for their owner.
  if (lf->needs_close && lf->fd >= 0) {
    close(lf->fd);
    lf->fd = -1;
  } else if (lf->is_syslog) {
    if (--syslog_count == 0)
      syslog_ops->close();
  }
}

void recompute_min_severity()
{
  // get_min_log_level() takes the lock again under callers that already hold it, which works only
  // because the lock is recursive.
  log_global_min_severity_.store(get_min_log_level(), std::memory_order_relaxed);
}

logfile_t *logfile_new(const log_severity_list_t *severity, const char *name, int fd)
{
  logfile_t *lf = zub_new_zero<logfile_t>();
  lf->fd = fd;
  lf->filename = zub_strdup(name);
  // A private copy, so callers may pass a list from their stack and later changes touch this sink
  // alone.
  lf->severities =
      static_cast<log_severity_list_t *>(zub_memdup(severity, sizeof(log_severity_list_t)));
  return lf;
}

// Links a new sink at the head. Needs the lock.
void link_log(logfile_t *lf)
{
  lf->next = logfiles;
  logfiles = lf;
  recompute_min_severity();
}

// Takes `victim` off the list, closes and frees it. Needs the lock.
void delete_log(logfile_t *victim)
{
  // p is the address of the link leading to the current sink, so removing the head needs no case
  // of its own.
  for (logfile_t **p = &logfiles; *p; p = &(*p)->next) {
    if (*p == victim) {
      *p = victim->next;
      break;
    }
  }
  close_log(victim);
  logfile_free(victim);
  recompute_min_severity();
}

// Writes the line that opens a log file. 0, or -1 when it cannot be written.
int log_opening_line(logfile_t *lf)
{
  char buf[256];
  // add_file_log() has moved to the end of the file, so position 0 means that the file is empty.
  const bool is_new = zub_fd_getpos(lf->fd) == 0;
  const size_t n = log_prefix_(buf, sizeof(buf), LOG_NOTICE);
  int r;
  if (appname)
    r = zub_snprintf(buf + n, sizeof(buf) - n, "%s opening %slog file.\n", appname,
                     is_new ? "new " : "");
  else
    r = zub_snprintf(buf + n, sizeof(buf) - n, "Zub %s opening %slog file.\n", ZUB_VERSION_TEXT,
                     is_new ? "new " : "");
  if (r < 0)
    memcpy(buf + sizeof(buf) - 2, "\n", 2);  // a cut line still ends the line
  return write_all_to_fd_minimal(lf->fd, buf, strlen(buf));
}

}  // namespace

// Writes the names of the set domains, highest bit first and joined by commas, and returns a
// pointer to the final NUL so that the caller can append. An unknown domain or a name that does
// not fit replaces the whole text with a <BUG:...> marker. `buflen` must be at least 1.
char *domain_to_string(log_domain_mask_t domain, char *buf, size_t buflen)
{
  char *cp = buf;
  char *const eos = buf + buflen;
  buf[0] = '\0';
  // These two bits steer how a message is logged and are not printed as domains.
  domain &= ~(LD_NOCB | LD_NOFUNCNAME);
  while (domain) {
    // The builtin is undefined for 0, which the loop condition excludes. A mask of 5 gives bit 2
    // first, then bit 0.
    const int bit = 31 - __builtin_clz(domain);
    if (bit >= N_LOGGING_DOMAINS) {
      const int r = zub_snprintf(buf, buflen, "<BUG:Unknown domain %lx>", (unsigned long)domain);
      return r < 0 ? buf + buflen - 1 : buf + r;
    }
    const char *name = domain_list[bit];
    const size_t len = strlen(name);
    if (len + 1 > size_t(eos - cp)) {
      const int r =
          zub_snprintf(buf, buflen, "<BUG:Truncating domain %lx>", (unsigned long)domain);
      return r < 0 ? buf + buflen - 1 : buf + r;
    }
    memcpy(cp, name, len + 1);
    cp += len;
    domain &= ~(log_domain_mask_t(1) << bit);
    // A comma is written only when another name follows and there is room for it and its NUL.
    if (!domain || eos - cp < 2)
      break;
    memcpy(cp, ",", 2);
    ++cp;
  }
  return cp;
}

// Builds one line in `buf`: time stamp and severity, the domains in braces when enabled, function
// name, message, suffix. *end_of_prefix is set before the function name, so the sinks that skip
// the prefix still show that name.
size_t format_msg(char *buf, size_t buf_len, log_domain_mask_t domain, int severity,
                  const char *funcname, const char *suffix, const char *format, va_list ap,
                  char **end_of_prefix)
{
  // 16 is the 14 characters of TRUNCATED_STR plus the newline and the NUL, so the mark fits even
  // the smallest buffer.
  zub_raw_require(buf_len >= 16);
  buf_len -= 2;  // the newline and the NUL
  size_t n = log_prefix_(buf, buf_len, severity);

  if (log_domains_are_logged) {
    // When the braces do not fit, the next piece overwrites them.
    char *cp = buf + n;
    char *const eos = buf + buf_len;
    do {
      if (cp == eos)
        break;
      *cp++ = '{';
      if (cp == eos)
        break;
      cp = domain_to_string(domain, cp, size_t(eos - cp));
      if (cp == eos)
        break;
      *cp++ = '}';
      if (cp == eos)
        break;
      *cp++ = ' ';
      n = size_t(cp - buf);
    } while (0);
  }
  *end_of_prefix = buf + n;

  if (funcname && should_log_function_name(domain, severity)) {
    const int r = zub_snprintf(buf + n, buf_len - n, "%s(): ", funcname);
    // A cut name leaves one byte, which the formatting of the message below needs for its NUL.
    n = r < 0 ? buf_len - 1 : n + size_t(r);
  }
  // This tests for equality and not for a bit: a bug report that also carries a flag such as
  // LD_NOCB gets neither this word nor the version at the end.
  if (domain == LD_BUG && buf_len - n > 6) {
    // The sixth byte is the NUL, which the message then overwrites.
    memcpy(buf + n, "Bug: ", 6);
    n += 5;
  }

  const int r = zub_vsnprintf(buf + n, buf_len - n, format, ap);
  if (r < 0) {
    // The line now counts as full and its last 14 bytes become the mark, which leaves no room for
    // the version text below.
    n = buf_len;
    memcpy(buf + n - TRUNCATED_STR_LEN, TRUNCATED_STR, TRUNCATED_STR_LEN);
  } else {
    n += size_t(r);
    if (suffix) {
      const size_t suffix_len = strlen(suffix);
      // A suffix that does not fit whole is dropped, not cut.
      if (buf_len - n >= suffix_len) {
        memcpy(buf + n, suffix, suffix_len);
        n += suffix_len;
      }
    }
  }
  const size_t bug_suffix_len = sizeof(zub_bug_suffix) - 1;
  if (domain == LD_BUG && buf_len - n > bug_suffix_len + 1) {
    memcpy(buf + n, zub_bug_suffix, bug_suffix_len);
    n += bug_suffix_len;
  }
  buf[n] = '\n';
  buf[n + 1] = '\0';
  // The length counts the newline but not the NUL, as the write to a descriptor needs it.
  return n + 1;
}

void logv(int severity, log_domain_mask_t domain, const char *funcname, const char *suffix,
          const char *format, va_list ap)
{
  zub_raw_require(format);
  zub_raw_require(severity >= LOG_ERR && severity <= LOG_DEBUG);
  char buf[LOG_LINE_BUF_LEN];
  size_t msg_len = 0;
  char *end_of_prefix = nullptr;
  // A va_list can be walked only once, so the line is formatted at most once and shared by the
  // start-up queue and all sinks. With no taker it is not formatted at all.
  bool formatted = false;
  bool callbacks_deferred = false;

  lock_logs();
  // Deferred messages go out first, so that callbacks see them before this one. An LD_NOCB message
  // must not start the flush, because that would run callbacks.
  if (!(domain & LD_NOCB) && pending_cb_messages && smartlist_len(pending_cb_messages))
    flush_pending_log_callbacks();

  // Queued whether or not a present sink wants the line, because sinks added before the flush are
  // offered it too.
  if (queue_startup_messages && pending_startup_messages &&
      pending_startup_messages_len < MAX_STARTUP_MSG_LEN) {
    msg_len = format_msg(buf, sizeof(buf), domain, severity, funcname, suffix, format, ap,
                         &end_of_prefix);
    formatted = true;
    smartlist_add(pending_startup_messages,
                  pending_log_message_new(severity, domain, buf, end_of_prefix));
    pending_startup_messages_len += msg_len;
  }

  for (logfile_t *lf = logfiles; lf; lf = lf->next) {
    if (!logfile_wants_message(lf, severity, domain))
      continue;
    if (!formatted) {
      msg_len = format_msg(buf, sizeof(buf), domain, severity, funcname, suffix, format, ap,
                           &end_of_prefix);
      formatted = true;
    }
    logfile_deliver(lf, buf, msg_len, end_of_prefix, domain, severity, &callbacks_deferred);
  }
  unlock_logs();
}

void zub_log(int severity, log_domain_mask_t domain, const char *format, ...)
{
  if (!log_message_is_interesting(severity))
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, nullptr, nullptr, format, ap);
  va_end(ap);
}

void log_fn_(int severity, log_domain_mask_t domain, const char *fn, const char *format, ...)
{
  if (!log_message_is_interesting(severity))
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, fn, nullptr, format, ap);
  va_end(ap);
}

void log_fn_ratelim_(ratelim_t *ratelim, int severity, log_domain_mask_t domain, const char *fn,
                     const char *format, ...)
{
  // Tested ahead of the limiter, so that a message nobody wants does not use up its allowance.
  if (!log_message_is_interesting(severity))
    return;
  // Null means that the limit suppresses this message. Otherwise the string is ours to free and
  // goes to the end of the line as its suffix.
  char *m = rate_limit_log(ratelim, approx_time());
  if (!m)
    return;
  va_list ap;
  va_start(ap, format);
  logv(severity, domain, fn, m, format, ap);
  va_end(ap);
  zub_free(m);
}

void zub_log_string(int severity, log_domain_mask_t domain, const char *fn, const char *text)
{
  // Passing the text through "%s" prints its percent signs as they are.
  log_fn_(severity, domain, fn, "%s", text);
}

void init_logging(int disable_startup_queue)
{
  // Tested without the lock, since this is where the lock is made: the first call must be over
  // before other threads log.
  if (!log_mutex_initialized) {
    zub_mutex_init(&log_mutex);
    log_mutex_initialized = true;
  }
  lock_logs();
  if (!pending_cb_messages)
    pending_cb_messages = smartlist_new();
  // The argument can only stop the queue; a later call with 0 does not start it again.
  if (disable_startup_queue)
    queue_startup_messages = 0;
  if (queue_startup_messages && !pending_startup_messages)
    pending_startup_messages = smartlist_new();
  unlock_logs();
}

void add_temp_log(int min_severity)
{
  log_severity_list_t s;
  set_log_severity_config(min_severity, LOG_ERR, &s);
  lock_logs();
  // needs_close stays false, so removing this sink leaves standard output open.
  logfile_t *lf = logfile_new(&s, "<temp>", STDOUT_FILENO);
  lf->is_temporary = true;
  link_log(lf);
  unlock_logs();
}

void add_stream_log(const log_severity_list_t *severity, const char *name, int fd)
{
  lock_logs();
  link_log(logfile_new(severity, name, fd));
  unlock_logs();
}

// Takes over `fd`: it is closed when this call fails and otherwise when the sink is removed.
int add_file_log(const log_severity_list_t *severity, const char *filename, int fd)
{
  if (fd < 0)
    return -1;
  // New lines have to follow what the file already holds.
  if (zub_fd_seekend(fd) < 0) {
    close(fd);
    return -1;
  }
  lock_logs();
  logfile_t *lf = logfile_new(severity, filename, fd);
  // Set before the opening line is tried, so that delete_log() closes the descriptor when that
  // write fails.
  lf->needs_close = true;
  link_log(lf);
  int result = 0;
  if (log_opening_line(lf) < 0) {
    delete_log(lf);
    result = -1;
  }
  unlock_logs();
  return result;
}

int add_syslog_log(const log_severity_list_t *severity, const char *syslog_identity_tag)
{
  lock_logs();
  // Only the sink that opens the system log sets the identity; a tag given with a later one has no
  // effect while the log stays open.
  if (syslog_count++ == 0) {
    // The system log keeps the pointer to its identity.
    static char ident[256];
    if (syslog_identity_tag)
      zub_snprintf(ident, sizeof(ident), "Zub-%s", syslog_identity_tag);
    else
      zub_snprintf(ident, sizeof(ident), "Zub");
    syslog_ops->open(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  logfile_t *lf = logfile_new(severity, "<syslog>", -1);
  lf->is_syslog = true;
  link_log(lf);
  unlock_logs();
  return 0;
}

int add_callback_log(const log_severity_list_t *severity, log_callback cb)
{
  lock_logs();
  logfile_t *lf = logfile_new(severity, "<callback>", -1);
  lf->callback = cb;
  link_log(lf);
  unlock_logs();
  return 0;
}

void change_callback_log_severity(int loglevelMin, int loglevelMax, log_callback cb)
{
  log_severity_list_t s;
  set_log_severity_config(loglevelMin, loglevelMax, &s);
  lock_logs();
  for (logfile_t *lf = logfiles; lf; lf = lf->next) {
    // Every sink with this function is changed. `cb` must not be null, since sinks of the other
    // kinds hold null here and would match.
    if (lf->callback == cb)
      memcpy(lf->severities, &s, sizeof(s));
  }
  recompute_min_severity();
  unlock_logs();
}

void logs_set_pending_callback_callback(pending_callback_callback cb)
{
  lock_logs();
  // With null, messages are still queued but nobody is told.
  pending_cb_cb = cb;
  unlock_logs();
}

void flush_pending_log_callbacks(void)
{
  lock_logs();
  if (!pending_cb_messages || !smartlist_len(pending_cb_messages)) {
    unlock_logs();
    return;
  }
  smartlist_t *messages = pending_cb_messages;
  // A fresh queue goes in before any callback runs, so that messages deferred by the callbacks do
  // not change the list being walked.
  pending_cb_messages = smartlist_new();
  // Messages deferred while the callbacks run are handed on in a further pass.
  do {
    SMARTLIST_FOREACH_BEGIN (messages, pending_log_message_t *, msg) {
      for (logfile_t *lf = logfiles; lf; lf = lf->next) {
        // Severity and domain are tested for each sink again, because the entry was queued when
        // the first interested callback sink was met.
        if (lf->callback && !lf->seems_dead &&
            (lf->severities->masks[SEVERITY_MASK_IDX(msg->severity)] & msg->domain))
          lf->callback(msg->severity, msg->domain, msg->msg);
      }
      pending_log_message_free(msg);
    } SMARTLIST_FOREACH_END(msg);
    smartlist_clear(messages);
    // The two lists swap roles: the emptied one becomes the queue, and the one filled meanwhile is
    // walked next. The loop ends when a pass has deferred nothing.
    smartlist_t *tmp = messages;
    messages = pending_cb_messages;
    pending_cb_messages = tmp;
  } while (smartlist_len(messages));
  smartlist_free(messages);
  unlock_logs();
}

void flush_log_messages_from_startup(void)
{
  lock_logs();
  // Queueing ends before delivery starts, so a line logged by a callback below goes straight to
  // the sinks.
  queue_startup_messages = 0;
  pending_startup_messages_len = 0;
  smartlist_t *msgs = pending_startup_messages;
  pending_startup_messages = nullptr;
  if (msgs) {
    SMARTLIST_FOREACH_BEGIN (msgs, pending_log_message_t *, msg) {
      // Starts false for each message, which limits a message, not the whole flush, to one
      // deferred entry.
      bool callbacks_deferred = false;
      for (logfile_t *lf = logfiles; lf; lf = lf->next) {
        // Standard output and error showed these lines when they were logged.
        if (!logfile_wants_message(lf, msg->severity, msg->domain) || lf->fd == STDOUT_FILENO ||
            lf->fd == STDERR_FILENO)
          continue;
        logfile_deliver(lf, msg->fullmsg, strlen(msg->fullmsg), msg->msg, msg->domain,
                        msg->severity, &callbacks_deferred);
      }
      pending_log_message_free(msg);
    } SMARTLIST_FOREACH_END(msg);
    smartlist_free(msgs);
  }
  unlock_logs();
}

void logs_set_domain_logging(int enabled)
{
  lock_logs();
  log_domains_are_logged = enabled;
  unlock_logs();
}

void set_log_time_granularity(int granularity_msec)
{
  // A granularity below 1 ms would divide by zero when stamping lines.
  if (granularity_msec < 1)
    granularity_msec = 1;
  lock_logs();
  log_time_granularity = granularity_msec;
  unlock_logs();
  // The signal-safe error path keeps its own granularity, so it is told separately.
  zub_log_sigsafe_err_set_granularity(granularity_msec);
}

void log_set_application_name(const char *name)
{
  lock_logs();
  zub_free(appname);
  // Null brings back the built-in name in the opening line of log files.
  appname = name ? zub_strdup(name) : nullptr;
  unlock_logs();
}

// First step in replacing the sinks: mark the old ones here, add the new ones, then either drop
// the old with close_temp_logs() or drop the new with rollback_log_changes().
void mark_logs_temp(void)
{
  lock_logs();
  for (logfile_t *lf = logfiles; lf; lf = lf->next)
    lf->is_temporary = true;
  unlock_logs();
}

void close_temp_logs(void)
{
  lock_logs();
  // p moves on only past sinks that stay; after a removal it already leads to the next one.
  for (logfile_t **p = &logfiles; *p;) {
    logfile_t *lf = *p;
    if (lf->is_temporary) {
      *p = lf->next;
      close_log(lf);
      logfile_free(lf);
    } else {
      p = &lf->next;
    }
  }
  recompute_min_severity();
  unlock_logs();
}

void rollback_log_changes(void)
{
  lock_logs();
  // After mark_logs_temp() the old sinks are temporary and the newly added ones are not. Flipping
  // the flag swaps them, so that the close below removes the new ones.
  for (logfile_t *lf = logfiles; lf; lf = lf->next)
    lf->is_temporary = !lf->is_temporary;
  unlock_logs();
  close_temp_logs();
}

void switch_logs_debug(void)
{
  lock_logs();
  for (logfile_t *lf = logfiles; lf; lf = lf->next) {
    // The configured masks are overwritten and not saved, and sinks added later keep their own
    // severities.
    for (log_domain_mask_t &m : lf->severities->masks)
      m = ALL_BITS;
    lf->switched_to_debug = true;
  }
  recompute_min_severity();
  unlock_logs();
}

int logs_switched_to_debug(void)
{
  lock_logs();
  bool any = false;
  // Temporary sinks do not count, since they are due to be closed.
  for (const logfile_t *lf = logfiles; lf; lf = lf->next)
    any = any || (lf->switched_to_debug && !lf->is_temporary);
  unlock_logs();
  return any;
}

void truncate_logs(void)
{
  lock_logs();
  for (logfile_t *lf = logfiles; lf; lf = lf->next) {
    // A failure is ignored so that the remaining sinks are still truncated.
    if (lf->fd >= 0)
      (void)zub_ftruncate(lf->fd);
  }
  unlock_logs();
}

void zub_log_get_logfile_names(smartlist_t *out)
{
  lock_logs();
  for (logfile_t *lf = logfiles; lf; lf = lf->next) {
    // Stream sinks pass this test, so their names are listed as they were given to
    // add_stream_log().
    if (lf->is_temporary || logfile_is_external(lf) || lf->callback)
      continue;
    if (lf->filename)
      smartlist_add_strdup(out, lf->filename);
  }
  unlock_logs();
}

void zub_log_update_sigsafe_err_fds(void)
{
  int fds[ZUB_MAX_SIGSAFE_FDS];
  int n_fds = 1;
  // Slot 0 holds standard error from the start, so there is a descriptor even when no sink
  // qualifies.
  fds[0] = STDERR_FILENO;
  bool found_real_stderr = false;

  lock_logs();
  for (logfile_t *lf = logfiles; lf && n_fds < ZUB_MAX_SIGSAFE_FDS; lf = lf->next) {
    if (lf->is_temporary || logfile_is_external(lf) || lf->callback || lf->seems_dead ||
        lf->fd < 0)
      continue;
    // Only sinks that take errors in the bug or general domain qualify.
    if (!(lf->severities->masks[SEVERITY_MASK_IDX(LOG_ERR)] & (LD_BUG | LD_GENERAL)))
      continue;
    if (lf->fd == STDERR_FILENO)
      found_real_stderr = true;
    // Two sinks may share a descriptor, and listing it twice would print each report twice.
    bool seen = false;
    for (int i = 0; i < n_fds; ++i)
      seen = seen || fds[i] == lf->fd;
    if (!seen)
      fds[n_fds++] = lf->fd;
  }
  // Runs when no qualifying sink uses standard error. The last entry then moves into slot 0: {2,
  // 5, 1} becomes {1, 5}. Without standard output in the list, standard error stays.
  if (!found_real_stderr) {
    for (int i = 1; i < n_fds; ++i) {
      if (fds[i] == STDOUT_FILENO) {
        // Standard error takes no bug reports: drop it, keep standard output.
        fds[0] = fds[--n_fds];
        break;
      }
    }
  }
  unlock_logs();
  zub_log_set_sigsafe_err_fds(fds, n_fds);
}

int get_min_log_level(void)
{
  int min = LOG_ERR;
  lock_logs();
  for (const logfile_t *lf = logfiles; lf; lf = lf->next) {
    // Each sink is searched only above the best level so far: after one has given LOG_NOTICE, the
    // next is tested at LOG_DEBUG and LOG_INFO alone. Without sinks the result is LOG_ERR.
    for (int i = LOG_DEBUG; i > min; --i) {
      if (lf->severities->masks[SEVERITY_MASK_IDX(i)]) {
        min = i;
        break;
      }
    }
  }
  unlock_logs();
  return min;
}

void logs_free_all(void)
{
  // Everything is detached under the lock and freed after it is released. The mutex itself stays
  // initialised, so a later log call finds an empty list and not a destroyed lock.
  lock_logs();
  logfile_t *victims = logfiles;
  logfiles = nullptr;
  smartlist_t *cb_msgs = pending_cb_messages;
  pending_cb_messages = nullptr;
  smartlist_t *startup_msgs = pending_startup_messages;
  pending_startup_messages = nullptr;
  pending_startup_messages_len = 0;
  // init_logging() does not set this again, so logging started anew has no start-up queue.
  queue_startup_messages = 0;
  pending_cb_cb = nullptr;
  char *name = appname;
  appname = nullptr;
  recompute_min_severity();
  unlock_logs();

  while (victims) {
    logfile_t *next = victims->next;
    close_log(victims);
    logfile_free(victims);
    victims = next;
  }
  free_pending_messages(cb_msgs);
  free_pending_messages(startup_msgs);
  zub_free(name);
}

const log_syslog_ops_t *log_set_syslog_ops(const log_syslog_ops_t *ops)
{
  lock_logs();
  const log_syslog_ops_t *old = syslog_ops;
  // Null goes back to the system's own functions. The table is not copied, so it must outlive its
  // use.
  syslog_ops = ops ? ops : &system_syslog_ops;
  unlock_logs();
  return old;
}

void log_enable_startup_queue_for_testing(void)
{
  lock_logs();
  queue_startup_messages = 1;
  // The byte count starts over, but lines already queued are kept.
  pending_startup_messages_len = 0;
  if (!pending_startup_messages)
    pending_startup_messages = smartlist_new();
  unlock_logs();
}

int log_startup_queue_len_for_testing(void)
{
  lock_logs();
  const int n = pending_startup_messages ? smartlist_len(pending_startup_messages) : 0;
  unlock_logs();
  return n;
}

int log_pending_cb_len_for_testing(void)
{
  lock_logs();
  const int n = pending_cb_messages ? smartlist_len(pending_cb_messages) : 0;
  unlock_logs();
  return n;
}
