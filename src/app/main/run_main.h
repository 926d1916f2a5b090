#pragma once
// The run routine and the process's lifetime steps: set-up, the command the
// command line chose, file clean-up and teardown.

struct zub_main_configuration_t;

// 0 ready; 1 when option loading fully handled the command line (exit 0);
// -1 on failure, already logged.
int zub_init(int argc, char **argv);
// After any command: removes the daemon's run-time files (when it ran),
// then frees everything.
void zub_cleanup(void);
// Frees all global state, logs last; `postfork` is the reduced form for a
// freshly forked child.
void zub_free_all(int postfork);
// Deletes `fname` (null allowed); only a failure other than "missing" warns.
void zub_remove_file(const char *fname);

// 0 normal, 1 hush (warnings and worse reach the terminal before logs are
// configured), 2 quiet (nothing does).
int get_quiet_level(void);
// The quiet level the command line asks for.
int quiet_level_from_cmdline(int argc, char **argv);
// The wall-clock second at which zub_init started.
long get_time_of_process_start(void);
