#pragma once
// The onion-service directories responsible for a descriptor, by their
// ring positions in the live consensus, and the client's table of when it
// last asked each of them for each descriptor.

#include <cstdint>
#include <ctime>

struct ed25519_public_key_t;
struct routerstatus_t;
struct smartlist_t;

// Appends to `responsible_dirs` the entries of the live consensus
// responsible for `blinded_pk` in `time_period_num`: for each replica, the
// next spread relays on the ring from the service's position, none twice.
// Fetches use the fetch positions; uploads the first or second store
// positions. The entries belong to the consensus; nothing is added without
// a live consensus.
void hs_get_responsible_hsdirs(const ed25519_public_key_t *blinded_pk, uint64_t time_period_num,
                               int use_second_hsdir_index, int for_fetching,
                               smartlist_t *responsible_dirs);
// One of `responsible_dirs` (the list is consumed) not asked for `req_key`
// within the requery period and whose descriptor we hold, outside
// ExcludeNodes unless StrictNodes is off and nothing else is left; the
// request is noted. Null when none qualifies.
routerstatus_t *hs_pick_hsdir(smartlist_t *responsible_dirs, const char *req_key);

// With `set`: notes a request at `now` and returns it; otherwise the time
// of the last request to `hs_dir` for `req_key`, or 0.
time_t hs_lookup_last_hid_serv_request(const routerstatus_t *hs_dir, const char *req_key,
                                       time_t now, int set);
// Forgets requests older than the requery period.
void hs_clean_last_hid_serv_requests(time_t now);
// Forgets every request for `req_key`, to any directory.
void hs_purge_hid_serv_from_last_hid_serv_requests(const char *req_key);
// Forgets every request.
void hs_purge_last_hid_serv_requests(void);
