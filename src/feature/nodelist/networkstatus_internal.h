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

struct circuit_build_times_t;
struct common_digests_t;
struct or_options_t;
struct smartlist_t;

// Whom an installed consensus is announced to, in the order the install
// calls them; tests put recorders in the members.
struct networkstatus_neighbours_t {
  int (*control_event_newconsensus)(const networkstatus_t *ns);
  int (*control_event_is_interesting)(int event);
  int (*control_event_networkstatus_changed)(smartlist_t *statuses);
  void (*dos_consensus_has_changed)(const networkstatus_t *ns);
  void (*relay_consensus_has_changed)(const networkstatus_t *ns);
  void (*scheduler_notify_networkstatus_changed)(void);
  void (*voting_schedule_recalculate_timing)(const or_options_t *options, time_t now);
  void (*reschedule_dirvote)(const or_options_t *options);
  void (*nodelist_set_consensus)(const networkstatus_t *ns);
  void (*update_consensus_networkstatus_fetch_time)(time_t now);
  void (*cmux_ewma_set_options)(const or_options_t *options, const networkstatus_t *ns);
  void (*connection_or_update_token_buckets)(smartlist_t *conns, const or_options_t *options);
  void (*circuit_build_times_new_consensus_params)(circuit_build_times_t *cbt,
                                                   const networkstatus_t *ns);
  void (*channelpadding_new_consensus_params)(const networkstatus_t *ns);
  void (*dirserv_set_cached_consensus_networkstatus)(const char *consensus,
                                                     const char *flavor_name,
                                                     const common_digests_t *digests,
                                                     const uint8_t *sha3_as_signed,
                                                     time_t valid_after);
  void (*consdiffmgr_add_consensus)(const char *consensus, const networkstatus_t *as_parsed);
  void (*microdesc_reset_outdated_dirservers_list)(void);
  void (*router_dir_info_changed)(void);
};
// The table in use; members may be replaced.
networkstatus_neighbours_t *networkstatus_neighbours(void);
// Puts the real neighbours back.
void networkstatus_reset_neighbours_for_testing(void);

// Whether a controller would see a difference between two entries of one
// relay: nickname, descriptor digest (its first 20 bytes), IPv4 address,
// ports, or a flag.
int routerstatus_has_visibly_changed(const routerstatus_t *a, const routerstatus_t *b);
