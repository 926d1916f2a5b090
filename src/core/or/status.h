#pragma once
// The heartbeat: a periodic status report in the log.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct or_state_t;
struct routerinfo_t;

// Writes the heartbeat. 0, or -1 when a public relay has no descriptor of
// its own yet (nothing is logged then).
int log_heartbeat(time_t now);

// "%d:%02d hours", "1 day %d:%02d hours" or "%ld days %d:%02d hours"; the
// caller frees the result.
char *secs_to_uptime(long secs);
// "N kB", "N.NN MB" or "N.NN GB"; the caller frees the result.
char *bytes_to_usage(uint64_t bytes);

// What the report reads of other modules. The state file's record and this
// relay's own descriptor are always wired; the rest are filled in as their
// subsystems arrive, and an unset one leaves its line out (or, for the
// counts, reads as zero).
struct status_hooks_t {
  zub_hook<or_state_t *()> get_or_state;
  zub_hook<const routerinfo_t *()> router_get_my_routerinfo;
  zub_hook<int()> n_open_circuits;
  // Data cells packaged for sending and the payload bytes they held.
  zub_hook<uint64_t()> n_data_cells_packaged;
  zub_hook<uint64_t()> n_data_bytes_packaged;
  // Accounting: bytes counted against the limit, and the interval's end.
  zub_hook<uint64_t()> accounting_bytes;
  zub_hook<time_t()> accounting_interval_end;
  // Relay history and denial-of-service lines of a public relay.
  zub_hook<void(time_t now)> log_circuit_handshake_stats;
  zub_hook<void()> log_link_protocol_counts;
  zub_hook<void()> log_dos_summary;
  zub_hook<void(int age)> log_ancient_one_hop_circuits;
  // A bridge's client-statistics line, owned by the caller, or null.
  zub_hook<char *(time_t now)> bridge_client_stats_line;
  // Onion services configured, INTRODUCE2 cells and rendezvous launches.
  zub_hook<int()> n_onion_services;
  zub_hook<uint32_t()> n_introduce2_v2;
  zub_hook<uint32_t()> n_introduce2_v3;
  zub_hook<int()> n_rendezvous_launched;
};
status_hooks_t *status_hooks(void);
void status_hooks_reset(void);
