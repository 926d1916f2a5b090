/*
 * Puts crash and assertion text on a small table of descriptors, at first stderr alone, using
 * plain write calls. zub_log_err_sigsafe rounds the time, formats it in a stack buffer and hands
 * the pieces to zub_log_err_sigsafe_write, which loops over the table. The table, its count, the
 * granularity and the clock are set from ordinary code and read from signal handlers, so the
 * writers use atomics and neither lock nor allocate. A failed raw assertion follows its text with
 * a stack dump to the same descriptors.
 */
#include "lib/err/sigsafe_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "lib/err/backtrace.h"
#include "lib/err/raw_assert.h"
#include "lib/err/sigsafe_log_internal.h"

namespace {

// Written by the main thread when the logs are reconfigured, read without a
// lock from signal handlers and raw assertions on any thread. The count is
// atomic so that a reader never sees it ahead of the entries it covers.
int sigsafe_log_fds[ZUB_MAX_SIGSAFE_FDS] = {STDERR_FILENO};
std::atomic<int> n_sigsafe_log_fds{1};
// In milliseconds, though only whole seconds are used; below 2000 the time stamp is not rounded.
std::atomic<int> log_granularity{1000};

time_t default_time_fn(void)
{
  return time(nullptr);
}
std::atomic<time_t (*)(void)> time_fn{default_time_fn};

// Counts the digits first, so a short buffer is refused before anything is written, then fills
// them in from the last one back. For x = 255 in radix 16, len is 2, so buf_len must be at least 3
// to leave room for the NUL, and the text is FF. Zero still gives one digit.
int format_number_sigsafe(uint64_t x, char *buf, int buf_len, unsigned radix)
{
  int len = 1;
  for (uint64_t tmp = x / radix; tmp; tmp /= radix)
    ++len;
  if (!buf || len >= buf_len)
    return 0;
  char *cp = buf + len;
  *cp = '\0';
  do {
    *--cp = "0123456789ABCDEF"[x % radix];
    x /= radix;
  } while (x);
  // Digits must end exactly at the start of the buffer.
  if (cp != buf)
    abort();
  return len;
}

}  // namespace

int format_dec_number_sigsafe(uint64_t x, char *buf, int buf_len)
{
  return format_number_sigsafe(x, buf, buf_len, 10);
}

int format_hex_number_sigsafe(uint64_t x, char *buf, int buf_len)
{
  return format_number_sigsafe(x, buf, buf_len, 16);
}

// A failed or partial write is not retried and does not end the loop, so one broken descriptor
// cannot keep the text from the others.
int zub_log_err_sigsafe_write(const char *s)
{
  const size_t len = strlen(s);
  int result = 0;
  const int n = n_sigsafe_log_fds.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    ssize_t r = write(sigsafe_log_fds[i], s, len);
    if (r < 0 || size_t(r) != len)
      result = -1;
  }
  return result;
}

void zub_log_err_sigsafe(const char *m, ...)
{
  if (!m)
    return;
  time_t now = time_fn.load()();
  const int granularity = log_granularity.load(std::memory_order_relaxed);
  // Rounds down to a multiple of g seconds: at 5000 ms, 1003 becomes 1000. The test also keeps g
  // from being 0, which would make the remainder divide by zero.
  if (granularity >= 2000) {
    const int g = granularity / 1000;
    now -= now % g;
  }
  char timebuf[33];
  const bool negative = now < 0;
  // Negating as unsigned stays defined for the lowest time_t, where -now would overflow.
  const uint64_t absnow = negative ? uint64_t(0) - uint64_t(now) : uint64_t(now);
  timebuf[0] = negative ? '-' : ' ';
  if (!format_dec_number_sigsafe(absnow, timebuf + 1, sizeof(timebuf) - 1))
    timebuf[1] = '\0';
  zub_log_err_sigsafe_write(
      "\n============================================================ T=");
  zub_log_err_sigsafe_write(timebuf);
  zub_log_err_sigsafe_write("\n");
  zub_log_err_sigsafe_write(m);
  va_list ap;
  va_start(ap, m);
  const char *x;
  while ((x = va_arg(ap, const char *)))
    zub_log_err_sigsafe_write(x);
  va_end(ap);
}

int zub_log_get_sigsafe_err_fds(const int **out)
{
  *out = sigsafe_log_fds;
  return n_sigsafe_log_fds.load(std::memory_order_acquire);
}

void zub_log_set_sigsafe_err_fds(const int *fds, int n)
{
  if (n > ZUB_MAX_SIGSAFE_FDS)
    n = ZUB_MAX_SIGSAFE_FDS;
  if (n < 0)
    n = 0;
  // Readers take no lock: empty the table while its entries change. The
  // source may be the table itself (from zub_log_get_sigsafe_err_fds).
  n_sigsafe_log_fds.store(0, std::memory_order_release);
  // A count of 0 skips the copy, so fds may be null then.
  if (n > 0)
    memmove(sigsafe_log_fds, fds, size_t(n) * sizeof(int));
  n_sigsafe_log_fds.store(n, std::memory_order_release);
}

void zub_log_reset_sigsafe_err_fds(void)
{
  const int fds[] = {STDERR_FILENO};
  zub_log_set_sigsafe_err_fds(fds, 1);
}

void zub_log_sigsafe_err_set_granularity(int ms)
{
  log_granularity.store(ms, std::memory_order_relaxed);
}

void zub_log_sigsafe_set_time_fn_for_testing(time_t (*fn)(void))
{
  time_fn.store(fn ? fn : default_time_fn);
}

void zub_raw_assertion_failed_msg_(const char *file, int line, const char *expr,
                                   const char *msg)
{
  char linebuf[16];
  format_dec_number_sigsafe(uint64_t(line < 0 ? 0 : line), linebuf, sizeof(linebuf));
  zub_log_err_sigsafe("INTERNAL ERROR: Raw assertion failed at ", file, ":", linebuf,
                      ": ", expr, "\n", nullptr);
  // Another zub_log_err_sigsafe call would print a second separator, so the message goes through
  // the bare writer.
  if (msg) {
    zub_log_err_sigsafe_write(msg);
    zub_log_err_sigsafe_write("\n");
  }
  dump_stack_symbols_to_error_fds();
}
