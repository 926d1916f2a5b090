#pragma once
// The running option set: its record, its format for the configuration
// engine, and the accessor every other module reads it through.

#include "app/config/confparse.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"

// The engine's description of or_options_t. Its variable table is writable
// only so that a private testing network can replace some defaults.
extern config_format_t options_format;
// Defaults that replace those of the option table when TestingZubNetwork is
// set; ends with a null name.
extern const config_var_t testing_zub_network_defaults[];
// Set while options_validate runs.
extern int in_option_validation;

// A new zeroed option record; options_init gives it every default.
[[nodiscard]] or_options_t *options_new(void);
void options_init(or_options_t *options);
// Frees the record with its computed members; accepts null.
void or_options_free_(or_options_t *options);
#define or_options_free(options) FREE_AND_NULL(or_options_free_, (options))

// 1 when `key` names an option (exactly or by unique prefix), else 0.
int option_is_recognized(const char *key);
// The option's canonical name, or null.
const char *option_get_canonical_name(const char *key);
// The option's value(s) as escaped lines (owned), or null.
[[nodiscard]] config_line_t *option_get_assignment(const or_options_t *options, const char *key);

#define DUMP_HOW_MINIMAL 1
#define DUMP_HOW_NONBUILTIN 2
#define DUMP_HOW_ALL 3
// The options as configuration text (owned): only those that differ from the
// defaults file's record (or the built-in defaults without one), only those
// that differ from the built-in defaults, or all. Null for another `how`.
[[nodiscard]] char *options_dump(const or_options_t *options, int how_to_dump);

// Checks a candidate option set and fills its computed members. 0, or -1
// with an owned message in *msg.
int options_validate(or_options_t *old_options, or_options_t *options,
                     or_options_t *default_options, int from_setconf, char **msg);

// For a non-null relative path: warns that it resolves against the current
// directory and returns 1; else 0.
int warn_if_option_path_is_relative(const char *option, const char *filename);

// The record of built-in defaults, built on first use and kept until
// config_free_all; what get_options hands out before an option set is
// installed.
or_options_t *config_builtin_default_options(void);
// Makes `new_val` the option set in force (taking ownership) and frees the
// previous one; nothing is told of the change.
void config_replace_global_options(or_options_t *new_val);
struct smartlist_t;
// What applying options calls of the main loop, the listeners, the state
// file, the relay and the exit resolver; tests put recorders in the members.
struct options_apply_hooks_t {
  // First step.
  zub_hook<int(int limit, int *max_out)> set_max_file_descriptors;
  // Opens what the configured ports ask for, adding new listeners to
  // `new_conns`; with close_all_noncontrol, closes all but controller
  // listeners. 0 or -1.
  zub_hook<int(smartlist_t *new_conns, int close_all_noncontrol)> retry_all_listeners;
  zub_hook<void()> mark_all_noncontrol_connections;
  zub_hook<void(int n_socks, int failed)> connection_check_oos;
  // Second step, in the order it calls them.
  zub_hook<int()> have_lockfile;
  zub_hook<int(const or_options_t *options, int err_if_locked)> try_locking;
  zub_hook<int()> or_state_load;
  zub_hook<void()> reschedule_per_second_timer;
  zub_hook<int()> init_keys;
  zub_hook<int(const char *fname)> write_pidfile;
  zub_hook<void()> dns_reset;
  zub_hook<void(const char *reason)> mark_my_descriptor_dirty;
  zub_hook<void(const or_options_t *options, time_t now)> voting_schedule_recalculate_timing;
  zub_hook<void(const or_options_t *options)> reschedule_dirvote;
  // The onion services and their client authorization, configured anew.
  // 0 or -1.
  zub_hook<int(const or_options_t *options, int validate_only)> hs_config_service_all;
  zub_hook<int(const or_options_t *options, int validate_only)> hs_config_client_auth_all;
  zub_hook<int()> hs_service_load_all_keys;
  // After success, and on a failed second step.
  zub_hook<void(const or_options_t *options)> periodic_events_on_new_options;
  zub_hook<void(int exitcode)> shutdown_event_loop_and_exit;
  zub_hook<int()> event_loop_shutdown_is_pending;
};
options_apply_hooks_t *options_apply_hooks(void);
void options_apply_hooks_reset(void);

// What validating options asks of the directory authority above: its
// bandwidth and guardfraction files read once, as the authority's own
// readers read them (each 0 or more, or -1 after logging; the lists may be
// null), and its check of a RecommendedPackages value (1 when well formed).
struct options_validate_hooks_t {
  zub_hook<int(const char *from_file, smartlist_t *routerstatuses, smartlist_t *bw_file_headers)>
      dirserv_read_measured_bandwidths;
  zub_hook<int(const char *fname, smartlist_t *vote_routerstatuses)>
      dirserv_read_guardfraction_file;
  zub_hook<int(const char *line)> validate_recommended_package_line;
  // The recommended versions of the lines as one sorted text (owned);
  // with `warn`, malformed members are logged.
  zub_hook<char *(const config_line_t *lines, int warn)> format_recommended_version_list;
};
options_validate_hooks_t *options_validate_hooks(void);
void options_validate_hooks_reset(void);

// Makes `new_val` the option set in force. 0, or -1 with an owned message
// (the caller then still owns `new_val`).
int set_options(or_options_t *new_val, char **msg);
// The record the defaults file gave at the last successful load, or null;
// config_set_global_default_options replaces it (taking ownership).
const or_options_t *config_get_global_default_options(void);
void config_set_global_default_options(or_options_t *new_defaults);
// Frees the option set in force, the records kept beside it and every piece
// of loading state, so that a later start in the same process begins afresh.
void config_free_all(void);

// The quiet level chosen on the command line (0 normal, 1 hush, 2 quiet):
// it decides the Log line validation adds when none is given.
void config_set_quiet_level(int level);

struct config_line_t;
// Writes the running options' minimal dump to `fname` under the generated
// header; a hand-written file there is kept under the first free
// ".orig.N" name. 0 or -1.
int write_configuration_file(const char *fname, const or_options_t *options);
// write_configuration_file for the main configuration file.
int options_save_current(void);

struct control_connection_t;
// Answers the controller questions "config/names" (option names with their
// type words) and "config/defaults" (options with their quoted defaults)
// with an owned text; any other question leaves *answer alone. 0.
int getinfo_helper_config(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);
