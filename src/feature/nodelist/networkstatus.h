#pragma once
// Parsed votes, opinions and consensuses: the document record, its per-relay
// entries, voters and signatures, detached signatures, who owns what, and
// the small lookups on them.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/dircommon/download_status_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct authority_cert_t;
struct circuit_build_times_t;
struct common_digests_t;
struct or_options_t;
struct digestmap_t;
struct ns_lookup_index_t;
struct smartlist_t;
struct sr_srv_t;
struct strmap_t;

enum networkstatus_type_t : int {
  NS_TYPE_VOTE = 0,
  NS_TYPE_CONSENSUS = 1,
  NS_TYPE_OPINION = 2,
};

enum consensus_flavor_t : int {
  FLAV_NS = 0,
  FLAV_MICRODESC = 1,
};
#define N_CONSENSUS_FLAVORS 2

#define MAX_NICKNAME_LEN 19

// One relay's entry in a consensus.
struct routerstatus_t {
  time_t published_on;
  char nickname[MAX_NICKNAME_LEN + 1];
  char identity_digest[DIGEST_LEN];  // the sort key of every entry list
  // ns flavour and votes: SHA-1 of the descriptor, then 12 zero bytes;
  // microdesc flavour: SHA-256 of the microdescriptor.
  char descriptor_digest[DIGEST256_LEN];
  uint32_t addr;  // IPv4, host order
  uint16_t or_port;
  uint16_t dir_port;
  zub_addr_t ipv6_addr;  // null address when none is listed
  uint16_t ipv6_orport;
  unsigned int is_authority : 1;
  unsigned int is_exit : 1;
  unsigned int is_stable : 1;
  unsigned int is_fast : 1;
  unsigned int is_flagged_running : 1;
  unsigned int is_named : 1;
  unsigned int is_unnamed : 1;
  unsigned int is_valid : 1;
  unsigned int is_possible_guard : 1;
  unsigned int is_bad_exit : 1;
  unsigned int is_hs_dir : 1;
  unsigned int is_v2_dir : 1;
  unsigned int has_bandwidth : 1;
  unsigned int has_exitsummary : 1;
  unsigned int bw_is_unmeasured : 1;
  protover_summary_flags_t pv;
  uint32_t bandwidth_kb;
  unsigned int has_guardfraction : 1;
  uint32_t guardfraction_percentage;
  char *exitsummary;  // owned, or null
  time_t last_dir_503_at;
  download_status_t dl_status;
};

struct vote_microdesc_hash_t {
  vote_microdesc_hash_t *next;
  char *microdesc_hash_line;  // owned: the line after its keyword
};

// One relay's entry in a vote or opinion; readable as a routerstatus_t.
struct vote_routerstatus_t {
  routerstatus_t status;
  uint64_t flags;  // bit i: the vote's i-th known flag is listed
  char *version;    // owned, or null
  char *protocols;  // owned, or null
  unsigned int has_measured_bw : 1;
  unsigned int has_ed25519_listing : 1;
  unsigned int ed25519_reflects_consensus : 1;
  uint32_t measured_bw_kb;
  vote_microdesc_hash_t *microdesc;  // last line first
  uint8_t ed25519_id[32];
};

// One authority signature. Neither bit set: no check has decided yet.
struct document_signature_t {
  char identity_digest[DIGEST_LEN];
  char signing_key_digest[DIGEST_LEN];
  digest_algorithm_t alg;
  char *signature;  // owned, or null
  int signature_len;
  unsigned int bad_signature : 1;
  unsigned int good_signature : 1;
};

struct networkstatus_voter_info_t {
  char identity_digest[DIGEST_LEN];
  char *nickname;  // owned
  char legacy_id_digest[DIGEST_LEN];
  char *address;  // owned: the host as written
  uint32_t addr;  // IPv4, host order
  uint16_t dir_port;
  uint16_t or_port;
  char *contact;  // owned, or null
  char vote_digest[DIGEST_LEN];
  smartlist_t *sigs;  // owned document_signature_t
};

struct networkstatus_sr_info_t {
  unsigned int participate : 1;
  sr_srv_t *previous_srv;  // owned, or null
  sr_srv_t *current_srv;   // owned, or null
  smartlist_t *commits;    // the authority's commit records, or null
};

struct networkstatus_t {
  networkstatus_type_t type;
  consensus_flavor_t flavor;
  unsigned int has_measured_bws : 1;
  time_t published;
  time_t valid_after;
  time_t fresh_until;
  time_t valid_until;
  int consensus_method;
  smartlist_t *supported_methods;
  smartlist_t *package_lines;
  int vote_seconds;
  int dist_seconds;
  char *client_versions;
  char *server_versions;
  char *recommended_relay_protocols;
  char *recommended_client_protocols;
  char *required_relay_protocols;
  char *required_client_protocols;
  smartlist_t *known_flags;
  smartlist_t *net_params;
  smartlist_t *weight_params;
  smartlist_t *voters;     // owned networkstatus_voter_info_t
  authority_cert_t *cert;  // owned; votes and opinions only
  common_digests_t digests;
  // Zero from the parser; the consensus manager fills it for a consensus it
  // serves to others, the only use of it.
  uint8_t digest_sha3_as_signed[DIGEST256_LEN];
  // routerstatus_t for a consensus, vote_routerstatus_t otherwise; sorted
  // by identity, no two equal.
  smartlist_t *routerstatus_list;
  digestmap_t *desc_digest_map;  // index into routerstatus_list; owns nothing
  networkstatus_sr_info_t sr_info;
  smartlist_t *bw_file_headers;
  // Private: search indexes over the entries and parameter lines, built on
  // the first lookup and rebuilt when a list they came from is replaced;
  // owned.
  mutable ns_lookup_index_t *lookup_index;
};

// Signatures on a consensus that travel apart from it.
struct ns_detached_signatures_t {
  time_t valid_after;
  time_t fresh_until;
  time_t valid_until;
  strmap_t *digests;     // flavour name -> owned common_digests_t
  strmap_t *signatures;  // flavour name -> owned list of document_signature_t
};

// What the documents and the consensus install ask of other modules: the
// authority's shared-random commits of a vote, freed with it; then whom an
// installed consensus is announced to, in the order the install calls them.
// Tests put recorders in the members.
struct networkstatus_hooks_t {
  zub_hook<void(networkstatus_t *ns)> clear_sr_commits;
  zub_hook<int(const networkstatus_t *ns)> control_event_newconsensus;
  zub_hook<int(int event)> control_event_is_interesting;
  zub_hook<int(smartlist_t *statuses)> control_event_networkstatus_changed;
  zub_hook<void(const networkstatus_t *ns)> dos_consensus_has_changed;
  zub_hook<void(const networkstatus_t *ns)> relay_consensus_has_changed;
  zub_hook<void()> scheduler_notify_networkstatus_changed;
  zub_hook<void(const or_options_t *options, time_t now)> voting_schedule_recalculate_timing;
  zub_hook<void(const or_options_t *options)> reschedule_dirvote;
  zub_hook<void(const networkstatus_t *ns)> nodelist_set_consensus;
  zub_hook<void(time_t now)> update_consensus_networkstatus_fetch_time;
  zub_hook<void(const or_options_t *options, const networkstatus_t *ns)> cmux_ewma_set_options;
  zub_hook<void(smartlist_t *conns, const or_options_t *options)>
      connection_or_update_token_buckets;
  zub_hook<void(circuit_build_times_t *cbt, const networkstatus_t *ns)>
      circuit_build_times_new_consensus_params;
  zub_hook<circuit_build_times_t *()> get_circuit_build_times_mutable;
  zub_hook<void(const networkstatus_t *ns)> channelpadding_new_consensus_params;
  zub_hook<void(const char *consensus, const char *flavor_name, const common_digests_t *digests,
                const uint8_t *sha3_as_signed, time_t valid_after)>
      dirserv_set_cached_consensus_networkstatus;
  zub_hook<void(const char *consensus, const networkstatus_t *as_parsed)>
      consdiffmgr_add_consensus;
  zub_hook<void()> microdesc_reset_outdated_dirservers_list;
  zub_hook<void()> router_dir_info_changed;
};
networkstatus_hooks_t *networkstatus_hooks(void);
void networkstatus_hooks_reset(void);

// Each accepts null and frees everything the record owns.
void networkstatus_vote_free_(networkstatus_t *ns);
#define networkstatus_vote_free(ns) FREE_AND_NULL(networkstatus_vote_free_, (ns))
void routerstatus_free_(routerstatus_t *rs);
#define routerstatus_free(rs) FREE_AND_NULL(routerstatus_free_, (rs))
void vote_routerstatus_free_(vote_routerstatus_t *rs);
#define vote_routerstatus_free(rs) FREE_AND_NULL(vote_routerstatus_free_, (rs))
void document_signature_free_(document_signature_t *sig);
#define document_signature_free(sig) FREE_AND_NULL(document_signature_free_, (sig))
void ns_detached_signatures_free_(ns_detached_signatures_t *s);
#define ns_detached_signatures_free(s) FREE_AND_NULL(ns_detached_signatures_free_, (s))

// A new copy, signature bytes included.
[[nodiscard]] document_signature_t *document_signature_dup(const document_signature_t *sig);

// The first voter with that identity, or null.
networkstatus_voter_info_t *networkstatus_get_voter_by_id(networkstatus_t *vote,
                                                          const char *identity);
// The voter's first signature made over that digest, or null.
document_signature_t *networkstatus_get_voter_sig_by_alg(const networkstatus_voter_info_t *voter,
                                                         digest_algorithm_t alg);

// The entry with that identity, by binary search, or null.
const routerstatus_t *networkstatus_vote_find_entry(networkstatus_t *ns, const char *digest);
routerstatus_t *networkstatus_vote_find_mutable_entry(networkstatus_t *ns, const char *digest);
// Where the identity stands or would be inserted; *found_out says which.
int networkstatus_vote_find_entry_idx(networkstatus_t *ns, const char *digest, int *found_out);

// Bytewise unsigned order of 20-byte identities, in constant time.
int compare_digest_to_routerstatus_entry(const void *p_key, const void **p_member);
int compare_digest_to_vote_routerstatus_entry(const void *p_key, const void **p_member);
int compare_vote_routerstatus_entries(const void **_a, const void **_b);

// 0 for "ns", 1 for "microdesc", else -1 (case-sensitive).
int networkstatus_parse_flavor_name(const char *flavname);
// "ns", "microdesc", or "??" (reported once) for any other number.
const char *networkstatus_get_flavor_name(consensus_flavor_t flav);

// ---- Signature checking ----

// Checks `sig` on `consensus` with `cert`: -1 when the certificate is not
// the signer's (no bit changes); else 0 with good_signature or bad_signature
// set.
int networkstatus_check_document_signature(const networkstatus_t *consensus,
                                           document_signature_t *sig,
                                           const authority_cert_t *cert);
// Counts the voters of a consensus by outcome, checking undecided
// signatures. 1: a majority of the configured authorities signed, all of
// them; 0: a majority; -1: short, but a majority if the signatures whose
// keys are missing prove good; -2: short. warn < 0: silent; 0 or 1: warnings
// only when the consensus cannot become acceptable; 2: warnings.
int networkstatus_check_consensus_signature(networkstatus_t *consensus, int warn);

// ---- The current consensus and what is read from it ----

struct or_options_t;
struct control_connection_t;

networkstatus_t *networkstatus_get_latest_consensus(void);
networkstatus_t *networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t f);
networkstatus_t *networkstatus_get_live_consensus(time_t now);
int networkstatus_is_live(const networkstatus_t *ns, time_t now);
networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now, int flavor);
int networkstatus_consensus_reasonably_live(const networkstatus_t *consensus, time_t now);
int networkstatus_valid_until_is_reasonably_live(time_t valid_until, time_t now);
int networkstatus_consensus_has_ipv6(const or_options_t *options);

// The first "name=value" entry of `net_params` whose value is a decimal
// int32, clamped to [min_val, max_val] with a warning; else default_val.
int32_t get_net_param_from_list(smartlist_t *net_params, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val);
// ns null: the latest consensus. Without one, or without parameters,
// default_val as given.
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val);
int32_t networkstatus_get_overridable_param(const networkstatus_t *ns, int32_t torrc_value,
                                            const char *param_name, int32_t default_val,
                                            int32_t min_val, int32_t max_val);
int networkstatus_get_weight_scale_param(networkstatus_t *ns);
int32_t networkstatus_get_bw_weight(networkstatus_t *ns, const char *weight_name,
                                    int32_t default_val);

routerstatus_t *router_get_mutable_consensus_status_by_id(const char *digest);
const routerstatus_t *router_get_consensus_status_by_id(const char *digest);
routerstatus_t *router_get_mutable_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                          const char *digest);
const routerstatus_t *router_get_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                       const char *digest);
download_status_t *router_get_dl_status_by_descriptor_digest(const char *d);
// A new list of owned 20-byte copies, or null without an ns consensus.
smartlist_t *router_get_descriptor_digests(void);
int client_would_use_router(const routerstatus_t *rs, time_t now);

// Applies the reasonably live latest consensus to the router list (from
// directory version 3 on) and warns when it does not recommend this version.
void routers_update_all_from_networkstatus(time_t now, int dir_version);
// Raises last_listed_as_valid_until of each descriptor the ns consensus
// names; sorts `routers` by identity. With `reset_failures`, the download
// schedule of each matching entry starts over.
void routers_update_status_from_consensus_networkstatus(smartlist_t *routers,
                                                        int reset_failures);
// The same for stored descriptor headers (signed_descriptor_t).
void signed_descs_update_status_from_consensus_networkstatus(smartlist_t *descs);
void networkstatus_reset_warnings(void);

int getinfo_helper_networkstatus(control_connection_t *conn, const char *question,
                                 char **answer, const char **errmsg);
char *networkstatus_getinfo_helper_single(const routerstatus_t *rs);
// The control-port entries of the held descriptors of that purpose
// ("general", "bridge", ...) published within a day; null for an unknown
// purpose.
char *networkstatus_getinfo_by_purpose(const char *purpose_string, time_t now);

// ---- The consensus manager ----

#define CONSENSUS_FROM_CACHE 1
#define CONSENSUS_WAS_WAITING_FOR_CERTS 2
#define CONSENSUS_NO_CERT_FETCH 4

// 0: installed or parked for certificates; -1: not used; -2: refused. The
// text stays the caller's.
int networkstatus_set_current_consensus(const char *consensus, const char *flavor,
                                        unsigned flags, const char *source_dir);
// Retries parked consensuses once certificates have arrived.
void networkstatus_note_certs_arrived(const char *source_dir);
// The start-up reload of both flavours from the cache directory.
int router_reload_consensus_networkstatus(void);
int consensus_is_waiting_for_certs(void);
int we_want_to_fetch_flavor(const or_options_t *options, int flavor);
// A new text of the flavour's "cached" file, or null.
char *networkstatus_read_cached_consensus(const char *flavorname);
void networkstatus_copy_old_consensus_info(networkstatus_t *new_c, const networkstatus_t *old_c);
// Stops the process (exit status 1) when the consensus requires a protocol
// this build lacks, returning 1; warns about recommended ones.
int handle_missing_protocol_warning(const networkstatus_t *c, const or_options_t *options);
// Writes the bridge authority's "networkstatus-bridges" in the data
// directory: publication time, flag thresholds, our fingerprint and the
// bridges' entries.
void networkstatus_dump_bridge_status_to_file(time_t now);
void networkstatus_free_all(void);

// Picks when the next consensus of each wanted flavour is fetched.
void update_consensus_networkstatus_fetch_time(time_t now);

// ---- Consensus fetch scheduling ----

#define BOOTSTRAP_FROM_AUTHORITY 0
#define BOOTSTRAP_FROM_ANY_DIRECTORY 1

int we_want_to_fetch_unknown_auth_certs(const or_options_t *options);
// 1 when directory fetches must wait now, with the short reason in *msg_out
// (static text) when asked; 0 with *msg_out null otherwise.
int should_delay_dir_fetches(const or_options_t *options, const char **msg_out);
// Launches the consensus fetches that are due, unless fetches wait.
void update_networkstatus_downloads(time_t now);
void update_consensus_networkstatus_downloads(time_t now);
void update_consensus_bootstrap_attempt_downloads(time_t now, download_status_t *dls,
                                                  download_want_authority_t want_authority);
// A consensus fetch of the named flavour failed with `status_code`.
void networkstatus_consensus_download_failed(int status_code, const char *flavname);
int networkstatus_consensus_is_bootstrapping(time_t now);
int networkstatus_consensus_can_use_multiple_directories(const or_options_t *options);
int networkstatus_consensus_can_use_extra_fallbacks(const or_options_t *options);
int networkstatus_consensus_is_already_downloading(const char *resource);
// The flavour's schedules for the controller; null outside flavours 0 and 1.
download_status_t *networkstatus_get_dl_status_by_flavor(consensus_flavor_t flavor);
download_status_t *networkstatus_get_dl_status_by_flavor_bootstrap(consensus_flavor_t flavor);
download_status_t *networkstatus_get_dl_status_by_flavor_running(consensus_flavor_t flavor);
void networkstatus_reset_download_failures(void);
// 1 while a parked consensus of the flavour should hold fetches back.
int check_consensus_waiting_for_certs(int flavor, time_t now, download_status_t *dls);
// Asks for the certificates the parked and then the current consensuses
// lack.
void update_certificate_downloads(time_t now);
