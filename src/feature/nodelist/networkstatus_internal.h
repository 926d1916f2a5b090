#pragma once
// The consensus globals, for the manager and tests.

#include "feature/nodelist/networkstatus.h"

// The accepted consensus of each flavour (owned), or null.
extern networkstatus_t *current_ns_consensus;
extern networkstatus_t *current_md_consensus;
// The version warnings were given; cleared by networkstatus_reset_warnings.
extern int have_warned_about_old_version;
extern int have_warned_about_new_version;

// A consensus that waits for the certificates of its signers.
struct consensus_waiting_for_certs_t {
  networkstatus_t *consensus;  // owned, or null
  char *body;                  // owned copy of its text, or null
  time_t set_at;
  int dl_failed;
};
extern consensus_waiting_for_certs_t consensus_waiting_for_certs[N_CONSENSUS_FLAVORS];

char *networkstatus_read_cached_consensus_impl(int flav, const char *flavorname, int unverified);
int handle_missing_protocol_warning_impl(const networkstatus_t *c, int is_client);

// When the next regular fetch of each flavour is due.
extern time_t time_to_download_next_consensus[N_CONSENSUS_FLAVORS];
// The window [start, start + dl_interval) in which to fetch the next
// consensus after `c`: for a cache (`early`: a 60-second window), or a
// client (`late`: at the end of the client window).
void networkstatus_fetch_window_(const networkstatus_t *c, time_t now, bool cache, bool early,
                                 bool late, time_t *start_out, long *dl_interval_out);

#define N_CONSENSUS_BOOTSTRAP_SOURCES 2
extern download_status_t consensus_dl_status[N_CONSENSUS_FLAVORS];
extern download_status_t consensus_bootstrap_dl_status[N_CONSENSUS_BOOTSTRAP_SOURCES];
// The random offset into the fetch window, 0 .. dl_interval - 1; tests fix
// it.
extern int (*fetch_time_draw)(int dl_interval);

// Lookups through a document's private index (built on first use). The
// value of the first "name=value" entry of `net_params` (or, with
// `weights`, of `weight_params`) whose value is a decimal int32, as a scan
// of the list would find it; false when none. The list must exist.
bool networkstatus_find_param_(const networkstatus_t *ns, bool weights, const char *name,
                               int32_t *value_out);
// What digestmap_get on `desc_digest_map` answers; the map must exist.
routerstatus_t *networkstatus_find_by_desc_digest_(networkstatus_t *ns, const char *digest);


// Whether a controller would see a difference between two entries of one
// relay: nickname, descriptor digest (its first 20 bytes), IPv4 address,
// ports, or a flag.
int routerstatus_has_visibly_changed(const routerstatus_t *a, const routerstatus_t *b);
