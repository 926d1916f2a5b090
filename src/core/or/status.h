#pragma once
// The heartbeat: a periodic status report in the log.

#include <cstdint>
#include <ctime>

// Writes the heartbeat. 0, or -1 when a public relay has no descriptor of
// its own yet (nothing is logged then).
int log_heartbeat(time_t now);

// "%d:%02d hours", "1 day %d:%02d hours" or "%ld days %d:%02d hours"; the
// caller frees the result.
char *secs_to_uptime(long secs);
// "N kB", "N.NN MB" or "N.NN GB"; the caller frees the result.
char *bytes_to_usage(uint64_t bytes);

// What the report reads from subsystems that fill it in as they arrive; a
// null member leaves its line out (or, for the counts, reads as zero).
struct heartbeat_sources_t {
  int (*n_open_circuits)(void);
  // Data cells packaged for sending and the payload bytes they held.
  uint64_t (*n_data_cells_packaged)(void);
  uint64_t (*n_data_bytes_packaged)(void);
  // Accounting: bytes counted against the limit, and the interval's end.
  uint64_t (*accounting_bytes)(void);
  time_t (*accounting_interval_end)(void);
  // Relay history and denial-of-service lines of a public relay.
  void (*log_circuit_handshake_stats)(time_t now);
  void (*log_link_protocol_counts)(void);
  void (*log_dos_summary)(void);
  void (*log_ancient_one_hop_circuits)(int age);
  // A bridge's client-statistics line, owned by the caller, or null.
  char *(*bridge_client_stats_line)(time_t now);
  // Onion services configured, INTRODUCE2 cells and rendezvous launches.
  int (*n_onion_services)(void);
  uint32_t (*n_introduce2_v2)(void);
  uint32_t (*n_introduce2_v3)(void);
  int (*n_rendezvous_launched)(void);
};
void heartbeat_set_sources(const heartbeat_sources_t *sources);
