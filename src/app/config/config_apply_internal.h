#pragma once
// Applying options, as tests reach it: the neighbours the two steps call
// (so a recording fake can stand in for each), and the pure pieces.

#include <ctime>

struct or_options_t;
struct smartlist_t;

struct options_apply_neighbours_t {
  // First step.
  int (*set_max_file_descriptors)(int limit, int *max_out);
  // Opens what the configured ports ask for, adding new listeners to
  // `new_conns`; with close_all_noncontrol, closes all but controller
  // listeners. 0 or -1.
  int (*retry_all_listeners)(smartlist_t *new_conns, int close_all_noncontrol);
  void (*mark_all_noncontrol_connections)(void);
  void (*connection_check_oos)(int n_socks, int failed);
  // Second step, in the order it calls them.
  int (*have_lockfile)(void);
  int (*try_locking)(const or_options_t *options, int err_if_locked);
  int (*or_state_load)(void);
  void (*reschedule_per_second_timer)(void);
  int (*init_keys)(void);
  int (*write_pidfile)(const char *fname);
  void (*dns_reset)(void);
  void (*mark_my_descriptor_dirty)(const char *reason);
  // After success, and on a failed second step.
  void (*periodic_events_on_new_options)(const or_options_t *options);
  void (*shutdown_event_loop_and_exit)(int exitcode);
  int (*event_loop_shutdown_is_pending)(void);
};

// The neighbours in use; tests replace the table and restore it.
options_apply_neighbours_t *options_apply_neighbours(void);

// The change report: key, escaped value, key, value... for every option
// whose value differs; an option that now has none is followed by null.
// The caller frees the texts and the list.
smartlist_t *options_get_changed_list(const or_options_t *old_options,
                                      const or_options_t *new_options);
// Socket thresholds from ConnLimit_.
void options_compute_oos_thresholds(or_options_t *options);
// The privacy warning's reason when this change made logging unsafe, or
// null. `old_min_severity` is the least severe level logged before.
const char *options_privacy_warning_reason(const or_options_t *old_options,
                                           const or_options_t *new_options,
                                           int old_min_severity, int new_min_severity);
// Forgets the once-per-process facts (event library, first application).
void config_apply_free_all(void);
