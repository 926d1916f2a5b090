#include "lib/err/backtrace.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err/backtrace_internal.h"
#include "lib/err/sigsafe_log.h"

namespace {

constexpr int MAX_DEPTH = 256;
// Shared by every capture. The logged trace holds cb_buf_mutex while it
// captures and symbolises; the signal-time routines cannot take a lock and
// use it as is. The mutex is statically initialised so it works before any
// set-up.
void *cb_buf[MAX_DEPTH];
pthread_mutex_t cb_buf_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Program label of crash output; always NUL-terminated.
char bt_version[128];

constexpr int trap_signals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGSYS, SIGIO};

void write_frames_to_error_fds(int depth)
{
  const int *fds;
  const int n = zub_log_get_sigsafe_err_fds(&fds);
  for (int i = 0; i < n; ++i)
    backtrace_symbols_fd(cb_buf, depth, fds[i]);
}

}  // namespace

void clean_backtrace(void **stack, size_t depth, const ucontext_t *ctx)
{
  if (depth <= 1 || !ctx)
    return;
#if defined(__x86_64__)
  stack[1] = reinterpret_cast<void *>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  stack[1] = reinterpret_cast<void *>(ctx->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  stack[1] = reinterpret_cast<void *>(ctx->uc_mcontext.pc);
#elif defined(__arm__)
  stack[1] = reinterpret_cast<void *>(ctx->uc_mcontext.arm_pc);
#else
  (void)stack;
#endif
}

void log_backtrace_impl(int severity, unsigned domain, const char *msg, zub_log_fn logger)
{
  // Only the capture uses cb_buf. The lines are logged after the lock is
  // released: logging takes the log lock, and a bug reported under the log
  // lock (from a log callback) would otherwise wait here for a thread that
  // waits for the log lock.
  pthread_mutex_lock(&cb_buf_mutex);
  const int depth = backtrace(cb_buf, MAX_DEPTH);
  char **symbols = backtrace_symbols(cb_buf, depth);
  pthread_mutex_unlock(&cb_buf_mutex);
  logger(severity, domain, "%s. Stack trace:", msg);
  if (symbols) {
    for (int i = 0; i < depth; ++i)
      logger(severity, domain, "    %s", symbols[i]);
    free(symbols);
  } else {
    logger(severity, domain, "    Unable to generate backtrace.");
  }
}

void dump_stack_symbols_to_error_fds(void)
{
  write_frames_to_error_fds(backtrace(cb_buf, MAX_DEPTH));
}

void crash_handler(int sig, siginfo_t *si, void *ctx)
{
  (void)si;
  const int depth = backtrace(cb_buf, MAX_DEPTH);
  if (depth > 1)
    clean_backtrace(cb_buf, size_t(depth), static_cast<const ucontext_t *>(ctx));
  char buf[40];
  format_dec_number_sigsafe(uint64_t(sig < 0 ? 0 : sig), buf, sizeof(buf));
  zub_log_err_sigsafe(bt_version, " died: Caught signal ", buf, "\n", nullptr);
  write_frames_to_error_fds(depth);
  abort();
}

int configure_backtrace_handler(const char *zub_version)
{
  char version[128];
  if (zub_version)
    snprintf(version, sizeof(version), "Zub %s", zub_version);
  else
    snprintf(version, sizeof(version), "Zub");
  snprintf(bt_version, sizeof(bt_version), "%s", version);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  int rv = 0;
  for (int sig : trap_signals) {
    if (sigaction(sig, &sa, nullptr) < 0)
      rv = -errno;
  }

  // The first capture may load the unwinder and allocate: do it now rather
  // than inside the handler.
  pthread_mutex_lock(&cb_buf_mutex);
  const int depth = backtrace(cb_buf, MAX_DEPTH);
  char **symbols = backtrace_symbols(cb_buf, depth);
  free(symbols);
  pthread_mutex_unlock(&cb_buf_mutex);
  return rv;
}

void clean_up_backtrace_handler(void) {}
