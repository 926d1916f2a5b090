#pragma once
// Operating-system signals, and the few internal ones controllers send,
// turned into main-loop events. Main thread only.

#include <ctime>

#include "lib/log/hook.h"

struct or_options_t;
struct or_state_t;
struct smartlist_t;

#define SIGNEWNYM 129
#define SIGCLEARDNSCACHE 130
#define SIGHEARTBEAT 131

// Creates the event of every signal row; once per main-loop start.
void handle_signals(void);
// Fires a row's event as if its signal had arrived; unknown numbers do
// nothing.
void activate_signal(int signal_num);
// Starts a new identity now: later streams never share circuits with
// earlier ones.
void signewnym_impl(time_t now);
// Counts the new identities performed so far.
unsigned get_signewnym_epoch(void);
// Frees the rows' events.
void signals_free_all(void);

// What the signals call of the layers above the main loop: the channel
// section of the statistics dump and the cells queued on circuits, at a log
// severity, and the circuits that carry each connection; on a new identity,
// no circuit that carried streams takes new ones; the reload (re-reading the
// configuration files, or re-applying the options in force), after which
// the Ed25519 keys and the link certificate are taken up again and the onion
// keys handed to the handshake workers; the configured ports; clearing the
// address map's transient entries; the heartbeat; the state file.
struct connection_t;
struct mainloop_signals_hooks_t {
  zub_hook<void(int)> channel_dumpstats;
  zub_hook<void(int)> dump_cell_pool_usage;
  // The introduction points of the previous generation's services.
  zub_hook<void(int)> rend_service_dump_stats;
  zub_hook<void(connection_t *, int)> circuit_dump_by_conn;
  zub_hook<void()> circuit_mark_all_dirty_circs_as_unusable;
  zub_hook<int(int argc, char **argv)> options_init_from_zubrc;
  zub_hook<int(or_options_t *new_val, char **msg)> set_options;
  zub_hook<int(const or_options_t *options, time_t now)> load_ed_keys;
  zub_hook<int(const or_options_t *options, time_t now, int force)> generate_ed_link_cert;
  zub_hook<void()> cpuworkers_rotate_keyinfo;
  zub_hook<smartlist_t *()> get_configured_ports;
  zub_hook<void()> addressmap_clear_transient;
  // The onion-service client forgets its descriptors and fetches.
  zub_hook<void()> hs_client_purge_state;
  zub_hook<int(time_t now)> log_heartbeat;
  // The state file, where a reload records the accounting counters.
  zub_hook<int()> or_state_loaded;
  zub_hook<or_state_t *()> get_or_state;
  // The authority reads its approved-routers list again: 0 or -1.
  zub_hook<int()> dirserv_load_fingerprint_file;
};
mainloop_signals_hooks_t *mainloop_signals_hooks(void);
void mainloop_signals_hooks_reset(void);
