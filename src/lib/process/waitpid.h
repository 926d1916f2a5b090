#pragma once
// Exit notifications for child processes. The signal code calls
// notify_pending_waitpid_callbacks from the main loop when SIGCHLD arrives;
// it reaps every exited child and runs the callback registered for its pid.

#include <sys/types.h>

struct waitpid_callback_t;

typedef void (*waitpid_callback_fn_t)(int wait_status, void *userdata);

// Registers `fn` for the exit of `pid` and returns the registration, which
// the caller owns and releases with clear_waitpid_callback. A registration
// already present for the pid is displaced (and reported as a bug).
[[nodiscard]] waitpid_callback_t *set_waitpid_callback(pid_t pid, waitpid_callback_fn_t fn,
                                                       void *userdata);
// Withdraws and frees a registration; accepts null.
void clear_waitpid_callback(waitpid_callback_t *ent);
// Reaps every exited child without blocking and runs the callbacks.
void notify_pending_waitpid_callbacks(void);
