#pragma once
// Relay history: the second-by-second bandwidth history of all bytes and of
// the directory bytes served, each day's largest ten-second sum and byte
// total for the last five days, the observed bandwidth and extra-info lines
// made from them, and their section of the state file; the other byte
// counts by kind; and each relay's stability as an authority's reachability
// tests found it (runs, downtimes and the figures made from them, kept in
// the "router-stability" file). Main thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct circuit_t;
struct or_state_t;
struct zub_addr_t;

// What the history needs of the layers above it: asking the state file for
// a save; the validity times of the newest consensus (false without one);
// a relay's nickname (null when unknown); whether an identity is a
// relay of the consensus or the router list.
struct rephist_hooks_t {
  zub_hook<void(or_state_t *state, time_t when)> or_state_mark_dirty;
  zub_hook<bool(time_t *valid_after, time_t *fresh_until, time_t *valid_until)>
      latest_consensus_times;
  zub_hook<const char *(const char *id_digest)> node_nickname_by_id;
  zub_hook<int(const char *id_digest)> connection_or_digest_is_known_relay;
  // The statistics files' directory and writer (the data directory's).
  zub_hook<int(const char *subdir)> check_or_create_data_subdir;
  zub_hook<int(const char *subdir, const char *fname, const char *str, const char *descr)>
      write_to_data_subdir;
  // Records the cell statistics of every relayed circuit still open.
  zub_hook<void(time_t end_of_interval)> buffer_stats_add_open_circuits;
};
rephist_hooks_t *rephist_hooks(void);
void rephist_hooks_reset(void);

// Bytes held by the history module, and its count of per-relay records.
extern size_t rephist_total_alloc;
extern uint32_t rephist_total_num;

// Creates the four histories, empty, as of now, and the empty stability
// history. Start-up calls it once; the other entries create them when they
// are missing.
void rep_hist_init(void);
// Frees the histories and every relay's stability record; a count of
// allocations left over is a bug report.
void rep_hist_free_all(void);

// Bytes moved at second `when` (earlier seconds than the last one seen are
// dropped): all bytes read and written, and those of directory requests
// answered.
void rep_hist_note_bytes_read(uint64_t num_bytes, time_t when);
void rep_hist_note_bytes_written(uint64_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_read(uint64_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_written(uint64_t num_bytes, time_t when);
// A bridge authority served the descriptor of digest `desc` (20 bytes).
// Until served descriptors are counted nothing is recorded.
void rep_hist_note_desc_served(const char *desc);
void rep_hist_note_exit_bytes(uint16_t port, uint64_t num_written, uint64_t num_read);
void rep_hist_note_or_conn_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written,
                                 time_t when);

// Exit-port and connection-direction statistics. Each runs from its init
// (now) to its term; its write writes the finished day's section to its
// file in "stats" when a day has passed since the start, starts the next
// day, and returns when the next write is due (0 when off).
void rep_hist_exit_stats_init(time_t now);
void rep_hist_exit_stats_term(void);
time_t rep_hist_exit_stats_write(time_t now);
// An exit stream connecting to `port`.
void rep_hist_note_exit_stream_opened(uint16_t port);
// The section so far (null when off), owned by the caller.
char *rep_hist_format_exit_stats(time_t now);
void rep_hist_conn_stats_init(time_t now);
void rep_hist_conn_stats_term(void);
time_t rep_hist_conn_stats_write(time_t now);
char *rep_hist_format_conn_stats(time_t now);

// The observed bandwidth in bytes per second: the smaller of the largest
// ten-second read and write sums of the finished days, over ten.
int rep_hist_bandwidth_assess(void);
// The "write-history", "read-history", "dirreq-write-history" and
// "dirreq-read-history" lines of the extra-info document, each present once
// a day has finished; a new string the caller frees.
[[nodiscard]] char *rep_hist_get_bandwidth_lines(void);
// Writes the histories into the state's bandwidth-history section.
void rep_hist_update_state(or_state_t *state);
// Restores them from it. 0, or -1 with an owned message in *msg, after
// which all four histories start empty.
int rep_hist_load_state(or_state_t *state, char **msg);

// Counts a circuit-creation handshake of `type` handed to a worker for a
// relay peer.
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
// Handshakes of `type` counted so far.
uint64_t rep_hist_get_circuit_handshake_assigned(uint16_t type);
// Counts a circuit-creation handshake of `type` a relay peer asked for.
void rep_hist_note_circuit_handshake_requested(uint16_t type);
uint64_t rep_hist_get_circuit_handshake_requested(uint16_t type);
// The heartbeat's line of handshakes assigned of those requested since the
// last one (TAP and ntor), after which both counts start again.
void rep_hist_log_circuit_handshake_stats(time_t now);
// Counts a link on which `link_proto` was negotiated, one we started or
// one we answered.
void rep_hist_note_negotiated_link_proto(unsigned link_proto, int started_here);
// The heartbeat's line of links by protocol version since start-up.
void rep_hist_log_link_protocol_counts(void);
// Counts one cell on a rendezvous-point circuit, for the onion-service
// statistics.
void rep_hist_seen_new_rp_cell(void);

// Adds a released relay circuit's queue statistics to the cell statistics.
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval);

// What a cell read or written counts as in the padding statistics.
typedef enum padding_type_t {
  PADDING_TYPE_DROP,           // a DROP relay cell
  PADDING_TYPE_CELL,           // a PADDING cell
  PADDING_TYPE_TOTAL,          // any cell
  PADDING_TYPE_ENABLED_TOTAL,  // any cell on a channel that pads
  PADDING_TYPE_ENABLED_CELL,   // a PADDING cell on a channel that pads
} padding_type_t;
void rep_hist_padding_count_read(padding_type_t type);
void rep_hist_padding_count_write(padding_type_t type);
// Notes how many link-padding timers are pending now; the largest number
// seen is kept.
void rep_hist_padding_count_timers(uint64_t num_timers);
uint64_t rep_hist_get_max_padding_timers(void);
// The day's counts become the published ones, rounded up to bins of 10000
// (none when no cell was read or written); the "padding-counts" line made
// of them, owned by the caller, or null; the day's counts started afresh.
void rep_hist_prep_published_padding_counts(time_t now);
[[nodiscard]] char *rep_hist_get_padding_count_lines(void);
void rep_hist_reset_padding_counts(void);

// Cell-queue statistics of relayed circuits, onion-service activity seen
// as a rendezvous point and directory, and a bridge authority's served
// descriptors, on the same scheme as the exit-port statistics. The
// served-descriptor write appends its line to "served-desc-stats".
void rep_hist_buffer_stats_init(time_t now);
void rep_hist_buffer_stats_term(void);
time_t rep_hist_buffer_stats_write(time_t now);
char *rep_hist_format_buffer_stats(time_t now);
// One circuit's record: cells processed, mean cells in its queues, mean
// milliseconds a cell waited.
void rep_hist_add_buffer_stats(double mean_num_cells_in_queue, double mean_time_cells_in_queue,
                               uint32_t processed_cells);
void rep_hist_hs_stats_init(time_t now);
void rep_hist_hs_stats_term(void);
time_t rep_hist_hs_stats_write(time_t now);
// A directory stored a descriptor of the onion service whose key digest
// (20 bytes) is `pubkey_digest`.
void rep_hist_stored_maybe_new_hs(const char *pubkey_digest);
void rep_hist_desc_stats_init(time_t now);
void rep_hist_desc_stats_term(void);
time_t rep_hist_desc_stats_write(time_t now);

// ---- Relay stability (identities are 20-byte RSA identity digests) ----

// The relay was reached at `when`; `at_addr` and `at_port` are both given
// (the address and ORPort it was reached at) or both absent (null, 0).
void rep_hist_note_router_reachable(const char *id, const zub_addr_t *at_addr, uint16_t at_port,
                                    time_t when);
// The relay was found unreachable, or dropped, at `when`.
void rep_hist_note_router_unreachable(const char *id, time_t when);
// Unreachable at `when`, and every run it had is forgotten.
void rep_hist_make_router_pessimal(const char *id, time_t when);
// The figures as of `when`, each 0 for an all-zero identity: seconds in the
// current run; the weighted mean time between failures in seconds; the
// weighted fraction of the observed time it was running (0..1); and the
// weighted seconds it has been observed.
long rep_hist_get_uptime(const char *id, time_t when);
double rep_hist_get_stability(const char *id, time_t when);
double rep_hist_get_weighted_fractional_uptime(const char *id, time_t when);
long rep_hist_get_weighted_time_known(const char *id, time_t when);
// Whether stability has been tracked for four hours (also while it has not
// started).
int rep_hist_have_measured_enough_stability(void);
// Discounts all old stability by 0.95 per 12 hours passed since the last
// time; the time the next discount is due.
time_t rep_hist_downrate_old_runs(time_t now);
// Drops the records with nothing to tell: on an authority those without
// weight or open run, elsewhere those created before `before`.
void rep_history_clean(time_t before);
// Logs every relay's weighted MTBF at `severity` (after cleaning with
// RephistTrackTime).
void rep_hist_dump_stats(time_t now, int severity);
// Writes "router-stability" in the data directory (when
// `missing_means_down`, first closing the runs of relays no longer known).
// 0, or -1 with the old file left as it was.
int rep_hist_record_mtbf_data(time_t now, int missing_means_down);
// Reads "router-stability" back, its runs and downtimes moved on to `now`.
// 0, or -1 when it is missing, unreadable or of no known format.
int rep_hist_load_mtbf_data(time_t now);
