#pragma once
// Bandwidth limits on connections: a global pair of token buckets for all
// limited traffic, a second pair for relayed traffic, and each open link's
// own pair. Decides which connections are limited, how much one may move
// now, charges what it moved, and pauses it until the one re-enable event
// fires when a bucket runs dry. Main thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct connection_t;
struct or_options_t;

// Once, when the main loop starts: both global pairs full, and the re-enable
// event. connection_bucket_adjust() applies changed rates and bursts.
void connection_bucket_init(void);
void connection_bucket_adjust(const or_options_t *options);
// Before every transfer: the global pairs at most once per coarse stamp,
// then an open link's own pair.
void connection_bucket_refill_single(connection_t *conn, uint32_t now_ts);

int connection_is_rate_limited(const connection_t *conn);
int connection_counts_as_relayed_traffic(const connection_t *conn, time_t now);

// How many bytes the connection may move now.
int64_t connection_bucket_read_limit(connection_t *conn, time_t now);
int64_t connection_bucket_write_limit(connection_t *conn, time_t now);
// About an eighth of the global value in whole multiples of `base`, within
// 2..16 (with priority 4..32) times base, never above the global value nor
// above a non-negative connection value.
int64_t connection_bucket_get_share(int64_t base, int priority, int64_t global_bucket_val,
                                    int64_t conn_bucket);

// Charges bytes moved to the statistics, accounting and the buckets.
void connection_buckets_decrement(connection_t *conn, time_t now, size_t num_read,
                                  size_t num_written);
// Pauses the direction whose governing bucket is empty.
void connection_consider_empty_read_buckets(connection_t *conn);
void connection_consider_empty_write_buckets(connection_t *conn);
void connection_read_bw_exhausted(connection_t *conn, bool is_global_bw);
void connection_write_bw_exhausted(connection_t *conn, bool is_global_bw);

// 1 when a directory answer of `attempt` bytes should wait: priority 0 is a
// normal request, 1 an old-style one, 2 and more an authority's business.
int global_write_bucket_low(connection_t *conn, size_t attempt, int priority);
