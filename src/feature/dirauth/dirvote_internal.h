#pragma once
// The pieces of vote building, consensus computation, bandwidth weights and
// signature merging that the voting driver combines, for it and for tests.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "feature/nodelist/networkstatus.h"

struct authority_cert_t;
struct crypto_pk_t;
struct microdesc_t;
struct routerinfo_t;
struct smartlist_t;
struct config_line_t;

// Digests in hexadecimal and times in ISO form, as the round's documents
// and log lines write them.
std::string dirvote_hex(const char *digest, size_t len = DIGEST_LEN);
std::string dirvote_iso_time(time_t t);

// Consensus methods this authority can compute.
#define MIN_SUPPORTED_CONSENSUS_METHOD 25
#define MAX_SUPPORTED_CONSENSUS_METHOD 28
// From this method the bandwidth totals start at one per class.
#define MIN_METHOD_FOR_INIT_BW_WEIGHTS_ONE 26
#define DEFAULT_MAX_UNMEASURED_BW_KB 20

// Results of networkstatus_check_weights.
#define BW_WEIGHTS_NO_ERROR 0
#define BW_WEIGHTS_RANGE_ERROR 1
#define BW_WEIGHTS_SUMG_ERROR 2
#define BW_WEIGHTS_SUME_ERROR 3
#define BW_WEIGHTS_SUMD_ERROR 4
#define BW_WEIGHTS_BALANCE_MID_ERROR 5
#define BW_WEIGHTS_BALANCE_EG_ERROR 6

// ---- Bandwidth weights ----

// Adds one consensus entry to the class totals (kilobytes); `is_exit` only
// when the relay is not also a bad exit.
void update_total_bandwidth_weights(const routerstatus_t *rs, int is_exit, int is_guard,
                                    int64_t *G, int64_t *M, int64_t *E, int64_t *D, int64_t *T);
// 1 when a "bandwidth-weights" line was appended to `chunks` (owned texts),
// else 0 (logged).
int networkstatus_compute_bw_weights_v10(smartlist_t *chunks, int64_t G, int64_t M, int64_t E,
                                         int64_t D, int64_t T, int64_t weight_scale);
// One of the BW_WEIGHTS_ results.
int networkstatus_check_weights(int64_t Wgg, int64_t Wgd, int64_t Wmg, int64_t Wme, int64_t Wmd,
                                int64_t Wee, int64_t Wed, int64_t scale, int64_t G, int64_t M,
                                int64_t E, int64_t D, int64_t T);

// ---- Consensus computation ----

// The highest method more than two thirds of the votes support, or 1.
int compute_consensus_method(smartlist_t *votes);
// The numbers from low to high within the supported range, joined; owned.
[[nodiscard]] char *make_consensus_method_list(int low, int high, const char *separator);
// The consensus parameters of the votes ("key=value", sorted); a new list
// of owned texts.
[[nodiscard]] smartlist_t *dirvote_compute_params(smartlist_t *votes, int method,
                                                  int total_authorities);
// Appends to `out` each distinct string of the sorted `in` that occurs more
// than `min` times (the texts stay `in`'s).
void get_frequent_members(smartlist_t *out, smartlist_t *in, int min);
// The versions listed by more than half of the `n_versioning` votes; owned.
// Sorts `lst`.
[[nodiscard]] char *compute_consensus_versions_list(smartlist_t *lst, int n_versioning);
// The order in which entries for one relay are grouped.
int compare_vote_rs(const vote_routerstatus_t *a, const vote_routerstatus_t *b);

// One flavour of the consensus from `votes` (each with one voter), signed
// with `signing_key` (and the legacy key when both legacy arguments are
// given); a new text, or null.
[[nodiscard]] char *networkstatus_compute_consensus(smartlist_t *votes, int total_authorities,
                                                    crypto_pk_t *identity_key,
                                                    crypto_pk_t *signing_key,
                                                    const char *legacy_id_key_digest,
                                                    crypto_pk_t *legacy_signing_key,
                                                    consensus_flavor_t flavor);

// ---- Vote building ----

// Our vote as an object, or null; the caller owns it.
[[nodiscard]] networkstatus_t *dirserv_generate_networkstatus_vote_obj(crypto_pk_t *private_key,
                                                                       authority_cert_t *cert);
// The signed text of a vote or opinion object that carries its
// certificate; owned, or null.
[[nodiscard]] char *format_networkstatus_vote(crypto_pk_t *private_signing_key,
                                              networkstatus_t *v3_ns);
// One "m" line per distinct microdescriptor of the relay (a list of owned
// vote_microdesc_hash_t in method order); the microdescriptors built are
// appended to `microdescriptors_out`, stamped last listed `now`.
[[nodiscard]] vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(
    const routerinfo_t *ri, time_t now, smartlist_t *microdescriptors_out);
// The microdescriptor of `ri` for consensus method `consensus_method`, or
// null (logged).
[[nodiscard]] microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri,
                                                          int consensus_method);
// Kilobytes per second to vote for `ri`: measured when we have a
// measurement, else advertised.
uint32_t dirserv_get_bandwidth_for_router_kb(const routerinfo_t *ri);
// The version word of a platform text: "Zub 0.4.8.1" or "Zub 0.4.8.1 (r1234)";
// owned, or null for another platform.
[[nodiscard]] char *dirvote_version_from_platform(const char *platform);
// Orders descriptors by IPv4 address, authorities first, running first,
// larger bandwidth first, then identity.
int compare_routerinfo_by_ip_and_bw_(const void **a, const void **b);

// ---- Signatures ----

// The signature section of a consensus, or of a detached document; owned,
// or null without any signature.
[[nodiscard]] char *networkstatus_format_signatures(networkstatus_t *consensus,
                                                    int for_detached_signatures);
// Checks the detached signatures against `target` and adds the good ones;
// the number added, or -1 with *msg_out set.
int networkstatus_add_detached_signatures(networkstatus_t *target, ns_detached_signatures_t *sigs,
                                          const char *source, int severity,
                                          const char **msg_out);

// One flavour's consensus awaiting the other authorities' signatures.
struct pending_consensus_t {
  char *body;                  // owned
  networkstatus_t *consensus;  // owned
};

// The detached-signatures document of the pending consensuses (which must
// include the ns flavour); owned, or null.
[[nodiscard]] char *get_detached_signatures_from_pending_consensuses(
    pending_consensus_t *pending, int n_flavors);
// Merges a detached-signatures document into the pending consensuses: the
// number added, or -1 with *msg_out set (static text).
int dirvote_add_signatures_to_all_pending_consensuses(const char *detached_signatures_body,
                                                      const char *source, const char **msg_out);
// Computes both flavours from this round's votes, merges the signatures
// queued before they existed and uploads ours: 0, or -1 when no consensus
// came of it.
int dirvote_compute_consensuses(void);
// Replaces a consensus text's signature section, which starts at its first
// line beginning "directory-signature ", with `sigs`; owned, or null when
// the text has no such line.
[[nodiscard]] char *dirvote_replace_signatures(const char *body, const char *sigs);
