#pragma once
// The measured bandwidths of the bandwidth file an outside measuring system
// writes (V3BandwidthsFile): read into a vote's entries and kept in a cache
// by identity, so that flag assignment can use each relay's credible
// bandwidth. Main thread only.

#include <cstdint>
#include <ctime>

struct routerinfo_t;
struct smartlist_t;

// A file or cached measurement older than this is stale.
#define MAX_MEASUREMENT_AGE (3 * 24 * 60 * 60)
// At most this many header lines of the file go into a vote.
#define MAX_BW_FILE_HEADER_COUNT_IN_VOTE 50

// Reads the bandwidth file `from_file`: its measurements enter the cache
// and, when `routerstatuses` (of vote_routerstatus_t, sorted here by
// identity) is given, the matching entries; with `bw_file_headers`, the
// "timestamp=" entry and the file's key=value header lines are added to it
// as new strings. 0, or -1 (logged) when the file cannot be opened or its
// first line is missing, malformed or stale; nothing is applied then.
int dirserv_read_measured_bandwidths(const char *from_file, smartlist_t *routerstatuses,
                                     smartlist_t *bw_file_headers);

// How many relays had a cached measurement at the last count.
int dirserv_get_last_n_measured_bws(void);
// Counts the routerinfos of `routers` with a cached measurement.
void dirserv_count_measured_bws(const smartlist_t *routers);
// Whether the relay with 20-byte identity `node_id` has a cached measurement.
int dirserv_has_measured_bw(const char *node_id);
// 1 with the measurement (KB/s) and its file's time in the outputs that are
// given, or 0 when there is none.
int dirserv_query_measured_bw_cache_kb(const char *node_id, long *bw_kb_out, time_t *as_of_out);
int dirserv_get_measured_bw_cache_size(void);
// Frees every cached measurement.
void dirserv_clear_measured_bw_cache(void);

// The bandwidth (KB/s) the authority believes of `ri`: its measurement, or,
// while too few relays are measured to ignore what they advertise, its
// capped advertised bandwidth; 0 otherwise.
uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri);
