#pragma once
// Child processes with their standard streams on pipes: spawning, reading
// what they print, and learning their exit status.

#include <sys/types.h>

#include <cstddef>

#include "lib/malloc/malloc.h"

struct smartlist_t;
struct waitpid_callback_t;
struct process_environment_t;

#define PROCESS_STATUS_NOTRUNNING 0
#define PROCESS_STATUS_RUNNING 1
#define PROCESS_STATUS_ERROR (-1)

// One spawned child; made by zub_spawn_background, released with
// zub_process_handle_destroy.
struct process_handle_t {
  int status;       // PROCESS_STATUS_RUNNING until its exit was noticed
  int stdin_pipe;   // write end of the child's standard input (non-blocking)
  int stdout_pipe;  // read end of its standard output (non-blocking)
  int stderr_pipe;  // read end of its standard error (non-blocking)
  pid_t pid;
  waitpid_callback_t *waitpid_cb;  // null once the exit was handled
  int waitpid_exit_status;         // the raw wait status once reaped
};

// The text a child prints on its standard output when it fails between fork
// and exec, before "<state>/<errno>" in upper-case hexadecimal.
#define SPAWN_ERROR_MESSAGE "ERR: Failed to spawn background process - code "

// Starts `filename` with `argv` (null-terminated) and the environment `env`
// (null for an empty one). Returns PROCESS_STATUS_RUNNING with *out set to a
// handle the caller owns, or PROCESS_STATUS_ERROR (logged). A failure inside
// the child after the fork is reported only on its standard output.
[[nodiscard]] int zub_spawn_background(const char *filename, const char **argv,
                                       process_environment_t *env,
                                       process_handle_t **process_handle_out);
// Refuses every later spawn, for good.
void zub_disable_spawning_background_processes(void);

// Optionally sends SIGTERM to a child not yet reaped; then closes the pipes,
// withdraws the exit registration and frees the handle. Accepts null.
void zub_process_handle_destroy(process_handle_t *process_handle, int also_terminate);
// SIGTERM to a child not yet reaped: kill's result; 0 for a reaped one.
int zub_terminate_process(process_handle_t *process_handle);
int zub_process_get_pid(process_handle_t *process_handle);
int zub_process_get_stdout_pipe(process_handle_t *process_handle);

#define PROCESS_EXIT_RUNNING 1
#define PROCESS_EXIT_EXITED 0
#define PROCESS_EXIT_ERROR (-1)

// 0 when the child exited (its code stored in *exit_code when given), 1 when
// it is still running (only without `block`), -1 on error or when a signal
// ended it.
int zub_get_exit_code(process_handle_t *process_handle, int block, int *exit_code);
// The exit callback of every spawned child.
void process_handle_waitpid_cb(int status, void *arg);

// Result of one read from a child's pipe. A fixed int type: the name
// function must answer for any value it is given.
enum stream_status : int {
  IO_STREAM_OKAY = 0,
  IO_STREAM_EAGAIN = 1,
  IO_STREAM_TERM = 2,
  IO_STREAM_CLOSED = 3,
};
const char *stream_status_to_string(enum stream_status stream_status);

// Reads what is available on `fd` and splits it at line feeds into a new
// list of new strings (null when nothing was read); the result of the read
// that stopped it goes to *stream_status_out.
[[nodiscard]] smartlist_t *zub_get_lines_from_handle(int fd, enum stream_status *stream_status_out);
// One read of up to `count` bytes into `buf_out`, which must hold count + 1;
// the text is NUL-terminated, a final line feed replaced by the NUL.
enum stream_status get_string_from_pipe(int fd, char *buf_out, size_t count);

// Reads until `count` bytes or end of file (*eof set). With a process given,
// a read that would block waits for the pipe to become readable; without
// one it stops there. The bytes read, or -1 (logged).
ssize_t zub_read_all_handle(int fd, char *buf, size_t count, const process_handle_t *process,
                            int *eof);
ssize_t zub_read_all_from_process_stdout(const process_handle_t *process_handle, char *buf,
                                         size_t count);
ssize_t zub_read_all_from_process_stderr(const process_handle_t *process_handle, char *buf,
                                         size_t count);
// Splits `len` bytes of `buf` in place into lines at CR and LF, skipping
// empty ones; bytes outside 32..126 become '.'. The caller provides a NUL
// at buf[len]. Appends pointers into buf and returns the list length.
int zub_split_lines(smartlist_t *sl, char *buf, int len);

// The arguments quoted by the Windows command-line rules and joined by
// spaces; a new string.
[[nodiscard]] char *zub_join_win_cmdline(const char **argv);
