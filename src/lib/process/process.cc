#include "lib/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/err/sigsafe_log.h"
#include "lib/fdio/fdio.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/process/env.h"
#include "lib/process/waitpid.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

int may_spawn_background_process = 1;
// The highest descriptor a new child closes when close_range is missing;
// found at the first spawn.
int max_fd_for_children = -1;
const char *const empty_environment[] = {nullptr};

// The steps of the child between fork and exec, reported in its error line.
enum child_state {
  CHILD_STATE_DUPOUT = 4,
  CHILD_STATE_DUPERR = 5,
  CHILD_STATE_DUPIN = 6,
  CHILD_STATE_EXEC = 9,
};

void close_pipe_pair(int fds[2])
{
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0)
      close(fds[i]);
    fds[i] = -1;
  }
}

// Closes every descriptor from `lowfd` up in the child. Async-signal-safe.
void close_descriptors_from(int lowfd, int max_fd)
{
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(lowfd), ~0u, 0u) == 0)
    return;
#endif
  for (int fd = lowfd; fd <= max_fd; ++fd)
    close(fd);
}

// A descriptor below 3 would be overwritten by the duplications onto the
// standard streams before its own turn; move it up first.
int lift_above_std(int fd)
{
  if (fd > STDERR_FILENO)
    return fd;
  const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  return moved >= 0 ? moved : fd;
}

// Makes `fd` the descriptor `target` without close-on-exec.
int move_to(int fd, int target)
{
  if (fd == target)
    return fcntl(fd, F_SETFD, 0) < 0 ? -1 : 0;
  return dup2(fd, target) < 0 ? -1 : 0;
}

// Writes the error line of a failed child to its standard output and ends
// it. No allocation, no locks: this runs between fork and exec.
[[noreturn]] void child_fail(int state, int err)
{
  char buf[128];
  size_t len = 0;
  auto append = [&](const char *s) {
    const size_t n = strlen(s);
    memcpy(buf + len, s, n);
    len += n;
  };
  append(SPAWN_ERROR_MESSAGE);
  char num[24];
  format_hex_number_sigsafe(static_cast<uint64_t>(state), num, sizeof(num));
  append(num);
  append("/");
  if (err < 0) {
    append("-");
    err = -err;
  }
  format_hex_number_sigsafe(static_cast<uint64_t>(static_cast<unsigned>(err)), num, sizeof(num));
  append(num);
  append("\n");
  const int r = write_all_to_fd_minimal(STDOUT_FILENO, buf, len);
  _exit(r == 0 ? 255 : 254);
}

[[noreturn]] void run_child(const char *filename, const char **argv, char *const *envp,
                            int stdout_pipe[2], int stderr_pipe[2], int stdin_pipe[2],
                            int max_fd)
{
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int out_w = lift_above_std(stdout_pipe[1]);
  const int err_w = lift_above_std(stderr_pipe[1]);
  const int in_r = lift_above_std(stdin_pipe[0]);
  if (move_to(out_w, STDOUT_FILENO) < 0)
    child_fail(CHILD_STATE_DUPOUT, errno);
  if (move_to(err_w, STDERR_FILENO) < 0)
    child_fail(CHILD_STATE_DUPERR, errno);
  if (move_to(in_r, STDIN_FILENO) < 0)
    child_fail(CHILD_STATE_DUPIN, errno);
  // Every pipe end is now at 3 or above, so this closes them too.
  close_descriptors_from(STDERR_FILENO + 1, max_fd);
  execve(filename, const_cast<char *const *>(argv), envp);
  child_fail(CHILD_STATE_EXEC, errno);
}

int set_nonblocking(int fd)
{
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0)
    return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` can be read or has hung up.
void wait_readable(int fd)
{
  struct pollfd pfd;
  pfd.fd = fd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void zub_disable_spawning_background_processes(void)
{
  may_spawn_background_process = 0;
}

int zub_spawn_background(const char *filename, const char **argv, process_environment_t *env,
                         process_handle_t **process_handle_out)
{
  if (zub_bug_if(may_spawn_background_process == 0))
    return PROCESS_STATUS_ERROR;

  int stdout_pipe[2] = {-1, -1};
  int stderr_pipe[2] = {-1, -1};
  int stdin_pipe[2] = {-1, -1};
  auto close_all = [&]() {
    close_pipe_pair(stdout_pipe);
    close_pipe_pair(stderr_pipe);
    close_pipe_pair(stdin_pipe);
  };
  // Close-on-exec everywhere: a child spawned later must not inherit the
  // parent's ends of this child's pipes.
  if (pipe2(stdout_pipe, O_CLOEXEC) < 0) {
    log_warn(LD_GENERAL, "Failed to set up pipe for stdout communication with child process: %s",
             strerror(errno));
    close_all();
    return PROCESS_STATUS_ERROR;
  }
  if (pipe2(stderr_pipe, O_CLOEXEC) < 0) {
    log_warn(LD_GENERAL, "Failed to set up pipe for stderr communication with child process: %s",
             strerror(errno));
    close_all();
    return PROCESS_STATUS_ERROR;
  }
  if (pipe2(stdin_pipe, O_CLOEXEC) < 0) {
    log_warn(LD_GENERAL, "Failed to set up pipe for stdin communication with child process: %s",
             strerror(errno));
    close_all();
    return PROCESS_STATUS_ERROR;
  }

  if (max_fd_for_children < 0) {
    const long m = sysconf(_SC_OPEN_MAX);
    if (m <= 0) {
      max_fd_for_children = 256;
      log_warn(LD_GENERAL, "Cannot find maximum file descriptor, assuming %d",
               max_fd_for_children);
    } else {
      max_fd_for_children = m > INT_MAX ? INT_MAX : static_cast<int>(m);
    }
  }

  char *const *envp = env ? env->unixoid_environment_block
                          : const_cast<char *const *>(empty_environment);
  const pid_t pid = fork();
  if (pid == 0)
    run_child(filename, argv, envp, stdout_pipe, stderr_pipe, stdin_pipe, max_fd_for_children);
  if (pid < 0) {
    log_warn(LD_GENERAL, "Failed to fork child process: %s", strerror(errno));
    close_all();
    return PROCESS_STATUS_ERROR;
  }

  auto *handle = zub_new_zero<process_handle_t>();
  handle->status = PROCESS_STATUS_RUNNING;
  handle->pid = pid;
  handle->stdout_pipe = stdout_pipe[0];
  handle->stderr_pipe = stderr_pipe[0];
  handle->stdin_pipe = stdin_pipe[1];
  if (close(stdout_pipe[1]) < 0)
    log_warn(LD_GENERAL, "Failed to close write end of stdout pipe in parent process: %s",
             strerror(errno));
  if (close(stderr_pipe[1]) < 0)
    log_warn(LD_GENERAL, "Failed to close write end of stderr pipe in parent process: %s",
             strerror(errno));
  if (close(stdin_pipe[0]) < 0)
    log_warn(LD_GENERAL, "Failed to close read end of stdin pipe in parent process: %s",
             strerror(errno));
  handle->waitpid_cb = set_waitpid_callback(pid, process_handle_waitpid_cb, handle);
  if (set_nonblocking(handle->stderr_pipe) < 0 || set_nonblocking(handle->stdout_pipe) < 0 ||
      set_nonblocking(handle->stdin_pipe) < 0)
    log_warn(LD_GENERAL, "Failed to set stderror/stdout/stdin pipes nonblocking in parent process: %s",
             strerror(errno));
  *process_handle_out = handle;
  return PROCESS_STATUS_RUNNING;
}

void process_handle_waitpid_cb(int status, void *arg)
{
  auto *handle = static_cast<process_handle_t *>(arg);
  handle->waitpid_exit_status = status;
  clear_waitpid_callback(handle->waitpid_cb);
  if (handle->status == PROCESS_STATUS_RUNNING)
    handle->status = PROCESS_STATUS_NOTRUNNING;
  handle->waitpid_cb = nullptr;
}

int zub_terminate_process(process_handle_t *process_handle)
{
  if (process_handle->waitpid_cb)
    return kill(process_handle->pid, SIGTERM);
  return 0;
}

void zub_process_handle_destroy(process_handle_t *process_handle, int also_terminate)
{
  if (!process_handle)
    return;
  if (also_terminate) {
    if (zub_terminate_process(process_handle) != 0)
      log_notice(LD_GENERAL, "Failed to terminate process with PID '%d' ('%s').",
                 static_cast<int>(process_handle->pid), strerror(errno));
    else
      log_info(LD_GENERAL, "Terminated process with PID '%d'.",
               static_cast<int>(process_handle->pid));
  }
  process_handle->status = PROCESS_STATUS_NOTRUNNING;
  if (process_handle->stdout_pipe >= 0)
    close(process_handle->stdout_pipe);
  if (process_handle->stderr_pipe >= 0)
    close(process_handle->stderr_pipe);
  if (process_handle->stdin_pipe >= 0)
    close(process_handle->stdin_pipe);
  clear_waitpid_callback(process_handle->waitpid_cb);
  zub_free(process_handle);
}

int zub_process_get_pid(process_handle_t *process_handle)
{
  return static_cast<int>(process_handle->pid);
}

int zub_process_get_stdout_pipe(process_handle_t *process_handle)
{
  return process_handle->stdout_pipe;
}

int zub_get_exit_code(process_handle_t *process_handle, int block, int *exit_code)
{
  int stat_loc = 0;
  if (process_handle->waitpid_cb) {
    pid_t r;
    do {
      r = waitpid(process_handle->pid, &stat_loc, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (!block && r == 0)
      return PROCESS_EXIT_RUNNING;
    if (r != process_handle->pid) {
      log_warn(LD_GENERAL, "waitpid() failed for PID %d: %s",
               static_cast<int>(process_handle->pid), strerror(errno));
      return PROCESS_EXIT_ERROR;
    }
    clear_waitpid_callback(process_handle->waitpid_cb);
    process_handle->waitpid_cb = nullptr;
    process_handle->waitpid_exit_status = stat_loc;
    process_handle->status = PROCESS_STATUS_NOTRUNNING;
  } else {
    stat_loc = process_handle->waitpid_exit_status;
  }
  if (!WIFEXITED(stat_loc)) {
    log_warn(LD_GENERAL, "Process %d did not exit normally", static_cast<int>(process_handle->pid));
    return PROCESS_EXIT_ERROR;
  }
  if (exit_code)
    *exit_code = WEXITSTATUS(stat_loc);
  return PROCESS_EXIT_EXITED;
}

const char *stream_status_to_string(enum stream_status stream_status)
{
  switch (stream_status) {
    case IO_STREAM_OKAY:
      return "okay";
    case IO_STREAM_EAGAIN:
      return "temporarily unavailable";
    case IO_STREAM_TERM:
      return "terminated";
    case IO_STREAM_CLOSED:
      return "closed";
  }
  zub_unreachable_once();
  return "unknown";
}

enum stream_status get_string_from_pipe(int fd, char *buf_out, size_t count)
{
  zub_require(count <= INT_MAX);
  ssize_t r;
  do {
    r = read(fd, buf_out, count);
  } while (r < 0 && errno == EINTR);
  if (r == 0)
    return IO_STREAM_CLOSED;
  if (r < 0)
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? IO_STREAM_EAGAIN : IO_STREAM_TERM;
  if (buf_out[r - 1] == '\n')
    buf_out[r - 1] = '\0';
  else
    buf_out[r] = '\0';
  return IO_STREAM_OKAY;
}

smartlist_t *zub_get_lines_from_handle(int fd, enum stream_status *stream_status_out)
{
  smartlist_t *lines = nullptr;
  char buf[400];
  enum stream_status st;
  for (;;) {
    memset(buf, 0, sizeof(buf));
    st = get_string_from_pipe(fd, buf, sizeof(buf) - 1);
    if (st != IO_STREAM_OKAY)
      break;
    if (!lines)
      lines = smartlist_new();
    smartlist_split_string(lines, buf, "\n", 0, 0);
  }
  *stream_status_out = st;
  return lines;
}

ssize_t zub_read_all_handle(int fd, char *buf, size_t count, const process_handle_t *process,
                            int *eof)
{
  if (eof)
    *eof = 0;
  if (count > SIZE_T_CEILING || count > SSIZE_MAX)
    return -1;
  size_t numread = 0;
  while (numread < count) {
    const ssize_t r = read(fd, buf + numread, count - numread);
    if (r == 0) {
      log_debug(LD_GENERAL, "read() reached end of file");
      if (eof)
        *eof = 1;
      break;
    }
    if (r < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!process)
          break;
        // The child has not written yet: sleep in poll instead of spinning.
        wait_readable(fd);
        continue;
      }
      log_warn(LD_GENERAL, "read() failed: %s", strerror(errno));
      return -1;
    }
    numread += static_cast<size_t>(r);
  }
  log_debug(LD_GENERAL, "read() read %d bytes from handle", static_cast<int>(numread));
  return static_cast<ssize_t>(numread);
}

ssize_t zub_read_all_from_process_stdout(const process_handle_t *process_handle, char *buf,
                                         size_t count)
{
  return zub_read_all_handle(process_handle->stdout_pipe, buf, count, process_handle, nullptr);
}

ssize_t zub_read_all_from_process_stderr(const process_handle_t *process_handle, char *buf,
                                         size_t count)
{
  return zub_read_all_handle(process_handle->stderr_pipe, buf, count, process_handle, nullptr);
}

int zub_split_lines(smartlist_t *sl, char *buf, int len)
{
  char *cur = buf;
  char *const end = buf + len;
  while (cur < end) {
    while (cur < end && (*cur == '\r' || *cur == '\n'))
      ++cur;
    if (cur == end)
      break;
    char *line = cur;
    while (cur < end && *cur != '\r' && *cur != '\n') {
      const unsigned char c = static_cast<unsigned char>(*cur);
      if (c < 32 || c > 126)
        *cur = '.';
      ++cur;
    }
    if (cur < end)
      *cur++ = '\0';
    smartlist_add(sl, line);
  }
  return smartlist_len(sl);
}

char *zub_join_win_cmdline(const char **argv)
{
  // Worst case per argument: every byte doubled, two quotes, a separator.
  size_t cap = 1;
  for (const char **a = argv; *a; ++a)
    cap += 2 * strlen(*a) + 3;
  char *out = static_cast<char *>(zub_malloc(cap));
  char *p = out;
  for (const char **a = argv; *a; ++a) {
    const char *arg = *a;
    if (a != argv)
      *p++ = ' ';
    const bool quote = !*arg || strpbrk(arg, " \t") != nullptr;
    if (quote)
      *p++ = '"';
    size_t backslashes = 0;
    for (const char *c = arg; *c; ++c) {
      if (*c == '\\') {
        ++backslashes;
        *p++ = '\\';
        continue;
      }
      if (*c == '"') {
        // The run before a quote is doubled and the quote escaped.
        for (size_t i = 0; i < backslashes + 1; ++i)
          *p++ = '\\';
      }
      backslashes = 0;
      *p++ = *c;
    }
    if (quote) {
      for (size_t i = 0; i < backslashes; ++i)
        *p++ = '\\';
      *p++ = '"';
    }
  }
  *p = '\0';
  zub_require(static_cast<size_t>(p - out) < cap);
  return out;
}
