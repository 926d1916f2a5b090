#pragma once
// The KIST scheduler's per-socket record and steps, for its tests.

#include <cstdint>

struct channel_t;

// What one channel's TCP socket may take in the current run.
struct socket_table_ent_t {
  channel_t *chan;
  uint64_t written;  // bytes this run has charged to the socket
  uint64_t limit;    // bytes the socket may take in this run
  uint32_t cwnd;     // congestion window in segments, from the kernel
  uint32_t unacked;  // segments sent and not acknowledged
  uint32_t mss;      // sender maximum segment size
  uint32_t notsent;  // bytes in the send queue not yet sent
};

// What a cell costs against a socket's allowance: the cell and its share of
// TLS record overhead.
constexpr uint64_t KIST_CELL_COST = 543;
// Output beyond this (eight cells) is pushed to the kernel early.
constexpr uint64_t KIST_EARLY_PUSH_BYTES = 4112;

// The allowance from the kernel's figures: the free congestion window plus
// `factor` times the whole window, less what the send queue already holds;
// never negative.
uint64_t kist_socket_limit(uint32_t cwnd, uint32_t unacked, uint32_t mss, uint32_t notsent,
                           double factor);
// Recomputes the entry's allowance from the kernel, or from the channel's
// writable-cell count in lite mode or without kernel support.
void update_socket_info_impl(socket_table_ent_t *ent);
// Whether another cell fits in the socket's allowance this run.
int socket_can_write_ent(const socket_table_ent_t *ent);
// The run interval in milliseconds: the option when set, else the consensus.
int kist_scheduler_run_interval(void);
// The socket-table entry of a channel, or null.
socket_table_ent_t *kist_socket_entry(const channel_t *chan);
// Whether the channel's connection holds more output than the early push
// allows (a channel without connection answers no).
int kist_outbuf_over_early_push(channel_t *chan);
