#pragma once
// Which server descriptors, extra-info documents and microdescriptors to
// fetch, what is being fetched already, and how the digests are batched
// into directory requests.

#include <ctime>

#include "feature/dircommon/directory.h"  // DIR_PURPOSE_*

struct digestmap_t;
struct digest256map_t;
struct networkstatus_t;
struct or_options_t;
struct routerstatus_t;
struct smartlist_t;


// Periodic entry: descriptors, then microdescriptors, then a relay's
// address-learning fetch.
void update_all_descriptor_downloads(time_t now);
// The "launch_descriptor_fetches" periodic event: -1 while fetches must
// wait, else the seconds to the next run (60, or 10 while directory
// information is short).
int launch_descriptor_fetches_callback(time_t now, const or_options_t *options);
void update_router_descriptor_downloads(time_t now);
// From a consensus, or from a vote (then asking its first voter).
void update_consensus_router_descriptor_downloads(time_t now, int is_vote,
                                                  networkstatus_t *consensus);
void update_extrainfo_downloads(time_t now);
// Batches `downloadable` (digest pointers: 20 bytes for purpose 6, 32 for
// purpose 19) into requests, asking `source` when given.
void launch_descriptor_downloads(int purpose, smartlist_t *downloadable,
                                 const routerstatus_t *source, time_t now);
// One request for downloadable[lo, hi).
void initiate_descriptor_downloads(const routerstatus_t *source, int purpose,
                                   smartlist_t *digests, int lo, int hi, int pds_flags);
// Enters every digest being fetched now for `purpose` under `prefix` in the
// map given (20-byte or 32-byte); connections marked for close don't count.
void list_pending_downloads(digestmap_t *result, digest256map_t *result256, int purpose,
                            const char *prefix);
void list_pending_descriptor_downloads(digestmap_t *result, int extrainfo);
void list_pending_microdesc_downloads(digest256map_t *result);
void router_reset_descriptor_download_failures(void);
void routerlist_retry_directory_downloads(time_t now);
