#pragma once
// The authority's voting round: building and posting its vote, taking the
// votes and detached signatures of the others, computing and signing the
// consensus and publishing it, and serving the round's documents.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/dirinfo_type.h"
#include "lib/log/hook.h"

struct cached_dir_t;
struct networkstatus_t;
struct or_options_t;
struct smartlist_t;
struct crypto_pk_t;
struct config_line_t;
enum consensus_flavor_t : int;

// One vote of the current or previous round: the text as received and its
// parsed form, both owned.
struct pending_vote_t {
  cached_dir_t *vote_body;
  networkstatus_t *vote;
};

// Lookup flags of dirvote_get_vote.
#define DGV_BY_ID 1
#define DGV_INCLUDE_PENDING 2
#define DGV_INCLUDE_PREVIOUS 4

// What voting asks of the modules above it, and its test seams.
struct dirvote_hooks_t {
  // Uploads to every authority of `type`, or fetches from every other
  // V3 authority (the directory client).
  zub_hook<void(uint8_t dir_purpose, uint8_t router_purpose, dirinfo_type_t type,
                const char *payload, size_t payload_len, size_t extrainfo_len)>
      directory_post_to_dirservers;
  zub_hook<void(uint8_t dir_purpose, uint8_t router_purpose, const char *resource)>
      directory_get_from_all_authorities;
  // Test seam: the number of configured authorities of a kind.
  zub_hook<int(dirinfo_type_t type)> get_n_authorities;
};
dirvote_hooks_t *dirvote_hooks(void);
void dirvote_hooks_reset(void);

// Frees the shared-random commit list of a document and its records.
void dirvote_clear_commits(networkstatus_t *ns);
// Reads the shared-random participation and commit lines of a vote's
// header tokens into its sr_info.
void dirvote_parse_sr_commits(networkstatus_t *ns, smartlist_t *tokens);

// Runs the voting schedule; the next time to wake.
time_t dirvote_act(const or_options_t *options, time_t now);
// Takes the votes in `vote_body`: the vote last added, or null, with a
// static message and an HTTP-style status (200 or 400).
pending_vote_t *dirvote_add_vote(const char *vote_body, const char **msg_out, int *status_out);
// Takes a detached-signatures document from `source`: the number of
// signatures added, 0 when queued, -1 (with a static message) when
// refused.
int dirvote_add_signatures(const char *detached_signatures_body, const char *source,
                           const char **msg_out);
// The stored text of a vote: by vote digest, or with DGV_BY_ID by voter
// identity (null `fp`: our own), among the pending and/or previous votes.
// Null when there is none.
cached_dir_t *dirvote_get_vote(const char *fp, int flags);
// Appends what a "/zub/status-vote/" path names: texts of pending documents
// to `items`, stored votes to `dir_items`. Returns 0.
int dirvote_dirreq_get_status_vote(const char *url, smartlist_t *items, smartlist_t *dir_items);
// The pending consensus text of a flavour, or null.
const char *dirvote_get_pending_consensus(consensus_flavor_t flav);
// The pending detached-signatures document, or null.
const char *dirvote_get_pending_detached_signatures(void);
// The identity digests of the configured V3 authorities, joined by ", ";
// owned.
[[nodiscard]] char *list_v3_auth_ids(void);

// Drops the previous round's votes; with `all_votes` also the current
// ones, else they become the previous round's. The pending consensuses,
// signatures and queued signatures go too.
void dirvote_clear_votes(int all_votes);
void dirvote_clear_pending_consensuses(void);
void dirvote_free_all(void);

// The recommended versions of config lines, sorted and joined with ","
// (owned); with `warn`, odd members are logged.
[[nodiscard]] char *format_recommended_version_list(const config_line_t *lines, int warn);

// Small lookups the round shares.
int dirvote_get_n_v3_authorities(void);
int dirvote_testing_network(void);
