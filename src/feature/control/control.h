#pragma once
// The control port: what the connection layer, start-up, the option code
// and the per-second timer call of the control protocol.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/config/config_load.h"
#include "feature/control/control_connection_st.h"
#include "lib/log/hook.h"
#include "lib/log/util_bug.h"

inline control_connection_t *TO_CONTROL_CONN(connection_t *c)
{
  zub_require(c->magic == CONTROL_CONNECTION_MAGIC);
  return reinterpret_cast<control_connection_t *>(c);
}
inline const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c)
{
  return TO_CONTROL_CONN(const_cast<connection_t *>(c));
}

// A controller's connection is about to be freed: its subscriptions go,
// the onion services it added go, and an owning controller's end stops
// the daemon.
void connection_control_closed(control_connection_t *conn);
// Recomputes the union of the open controllers' event masks and what
// depends on it (the log sink's range, the per-second timer, counters).
void control_update_global_event_mask(void);

// Control handlers; each returns 0, or -1 after a handler's fatal error
// (the connection is then marked and its remaining input left unread).
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
int connection_control_reached_eof(control_connection_t *conn);

// Creates the event queue, its lock and its flush event once each (the
// event only once an event base exists). 0.
int control_initialize_event_queue(void);
// Activates the main-loop event that delivers the queue; without one (no
// event base yet) the events wait for the first flush.
void control_schedule_event_flush(void);
// Writes every queued event to the open controllers that want it; with
// `force` also pushes their output to the sockets now.
void queued_events_flush_all(int force);
// The severity range of the log sink that feeds controllers, from the
// log events (and STATUS_GENERAL) subscribed.
void control_adjust_event_log_severity(void);
// Once a second: the bandwidth events, when any is subscribed.
void control_per_second_events(void);
// Bytes read and written by the process since the previous call.
void control_get_bytes_rw_last_sec(uint64_t *n_read, uint64_t *n_written);

// Flags of control_connection_add_local_fd.
#define CC_LOCAL_FD_IS_OWNER (1u << 0)
#define CC_LOCAL_FD_IS_AUTHENTICATED (1u << 1)
// Makes the inherited socket `sock` a controller connection. 0, or -1
// (the socket is closed then, unless it was negative).
int control_connection_add_local_fd(int sock, unsigned flags);
// Watches the owning controller process named by `process_spec` (null:
// none); its end stops the daemon.
void monitor_owning_controller_process(const char *process_spec);
// Rewrites ControlPortWriteToFile with the open control listeners.
void control_ports_write_to_file(void);

// Releases the module's state at shutdown.
void control_free_all(void);

struct cached_dir_t;
struct ed25519_public_key_t;
struct smartlist_t;
struct config_line_t;
struct or_options_t;
// What the commands call of the configuration engine above them, and test
// seams (unset: the module's own call).
struct control_hooks_t {
  // Assigns `list` to a trial copy of the options (config_assign flags) and
  // applies it when it validates.
  zub_hook<setopt_err_t(config_line_t *list, unsigned flags, char **msg)> options_trial_assign;
  zub_hook<int(const char *key)> option_is_recognized;
  zub_hook<const char *(const char *key)> option_get_canonical_name;
  zub_hook<config_line_t *(const or_options_t *options, const char *key)> option_get_assignment;
  // Replaces the configuration with one built from the texts.
  zub_hook<setopt_err_t(const char *cf_defaults, const char *cf, int command,
                        const char *command_arg, char **msg)>
      options_init_from_string;
  zub_hook<int()> options_save_current;
  // Writes header and a fresh cookie to `fname` unless *cookie_is_set.
  zub_hook<int(const char *fname, const char *header, int cookie_len, int group_readable,
               uint8_t **cookie_out, int *cookie_is_set)>
      init_cookie_authentication;
  // GETINFO's questions on the configuration and the directory client.
  zub_hook<int(control_connection_t *conn, const char *question, char **answer,
               const char **errmsg)>
      getinfo_helper_config;
  zub_hook<char *(const or_options_t *options, int how_to_dump)> options_dump;
  zub_hook<const char *(int defaults_fname)> get_zubrc_fname;
  zub_hook<int()> directories_have_accepted_server_descriptor;
  // The directory server's documents, from above this library.
  zub_hook<int(smartlist_t *descs_out, const char *key, const char **msg)>
      dirserv_get_routerdescs;
  zub_hook<cached_dir_t *(const char *flavor_name)> dirserv_get_consensus;
  // Answers of modules that do not keep them yet; unset, the questions
  // find nothing: no descriptor of our own onion service (a new text or
  // null), no bridge client summary (a new text or null).
  zub_hook<char *(const ed25519_public_key_t *pk)> hs_service_lookup_current_desc;
  zub_hook<char *(time_t now)> geoip_get_bridge_stats_controller;
  // Seam: sees each buffer that held a secret of an onion-service command
  // (`len` bytes) once it is wiped, just before it is freed.
  zub_hook<void(const char *wiped, size_t len)> secret_released;
  // Seam: the range setter of the controllers' log sink.
  zub_hook<void(int loglevel_min, int loglevel_max, void (*cb)(int, uint32_t, const char *))>
      change_callback_log_severity;
};
control_hooks_t *control_hooks(void);
void control_hooks_reset(void);
