#pragma once
// Detaching into the background. The starting process waits until the
// daemon confirms with one byte that start-up succeeded, and exits 0; if the
// daemon dies first, it exits 1, so the starting shell learns the outcome.

// Whether start_daemon has run.
bool start_daemon_has_been_called(void);
// Forks twice and starts a new session. Returns 1 in the process that goes
// on as the daemon, 0 when already called; the starting and intermediate
// processes end in here.
int start_daemon(void);
// Detaches first when start_daemon has not run; changes to `desired_cwd`
// (or "/"), puts /dev/null on the standard streams and confirms to the
// starting process. 0; any failure ends the process with status 1.
int finish_daemon(const char *desired_cwd);
