#pragma once
// The authorities' shared-random protocol: each authority commits to a
// secret random number in its votes during the first half of a protocol run
// of 24 voting rounds, reveals it during the second half, and at the start
// of the next run every authority computes the new shared random value from
// the reveals and the previous value; the consensus carries the value a
// majority voted for. The state it keeps is in shared_random_state.h.
// Everything here runs on a v3 authority, on the main thread.
//
// Vote building takes sr_get_string_for_vote; vote intake hands each vote's
// commits (parsed with sr_parse_commit) to sr_handle_received_commits;
// consensus computation takes sr_get_string_for_consensus; publishing a
// consensus calls sr_act_post_consensus.

#include <cstdint>
#include <ctime>

#include "feature/hs_common/shared_random_client.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"

struct authority_cert_t;
struct crypto_pk_t;
struct networkstatus_t;
struct smartlist_t;

#define SR_PROTO_VERSION 1
#define SR_DIGEST_ALG DIGEST_SHA3_256
#define SR_RANDOM_NUMBER_LEN 32
// 8-byte timestamp and 32 bytes; 56 characters of padded base64.
#define SR_COMMIT_LEN (sizeof(uint64_t) + DIGEST256_LEN)
#define SR_REVEAL_LEN (sizeof(uint64_t) + SR_RANDOM_NUMBER_LEN)
#define SR_COMMIT_BASE64_LEN 56
#define SR_REVEAL_BASE64_LEN 56

// One authority's commitment and, once known, its reveal.
struct sr_commit_t {
  digest_algorithm_t alg;
  unsigned int valid : 1;
  char rsa_identity[DIGEST_LEN];
  char rsa_identity_hex[HEX_DIGEST_LEN + 1];  // upper case
  uint64_t reveal_ts;
  char hashed_reveal[DIGEST256_LEN];
  char encoded_commit[SR_COMMIT_BASE64_LEN + 1];
  char random_number[SR_RANDOM_NUMBER_LEN];  // secret until revealed; wiped on free
  uint64_t commit_ts;
  char encoded_reveal[SR_REVEAL_BASE64_LEN + 1];  // all zero while unknown
};

// A new commit of this authority for `timestamp`, or null when the
// certificate's identity cannot be digested. The caller owns it.
[[nodiscard]] sr_commit_t *sr_generate_our_commit(time_t timestamp,
                                                  const authority_cert_t *my_rsa_cert);
// The commit of a commit line's arguments (version, algorithm, identity,
// commit and optionally the reveal), or null (logged) when they do not
// parse. The caller owns it.
[[nodiscard]] sr_commit_t *sr_parse_commit(const smartlist_t *args);
// Takes the commits (sr_commit_t) of one authority's vote, emptying the
// list: those the authority with `voter_key` may submit and the state can
// use are merged into it, the rest are freed.
void sr_handle_received_commits(smartlist_t *commits, crypto_pk_t *voter_key);
// The vote's shared-random lines, new text; empty when
// AuthDirSharedRandomness is off.
[[nodiscard]] char *sr_get_string_for_vote(void);
// The consensus's shared-random value lines from `votes` (networkstatus_t),
// each value needing a majority of the authorities and, when the current
// value is fresh, `num_srv_agreements` votes; new text, or null when
// neither value is agreed or shared randomness is off.
[[nodiscard]] char *sr_get_string_for_consensus(const smartlist_t *votes,
                                                int32_t num_srv_agreements);
// Computes the new shared random value from the reveals of the state into
// its current value (reveal phase only).
void sr_compute_srv(void);
// A new consensus exists (or null): the state takes its values and is made
// ready for the next voting round.
void sr_act_post_consensus(const networkstatus_t *consensus);

// Loads or creates the state ("sr-state" in the data directory), saving a
// new one at once when `save_to_disk`. 0, or -1 when that save failed.
int sr_init(int save_to_disk);
// Saves the state and frees it.
void sr_save_and_cleanup(void);

// An empty commit of the authority with the 20-byte `rsa_identity`; the
// caller owns it.
[[nodiscard]] sr_commit_t *commit_new(const char *rsa_identity);
void sr_commit_free_(sr_commit_t *commit);
#define sr_commit_free(c) FREE_AND_NULL(sr_commit_free_, (c))
// A copy of `srv` (null for null) the caller frees with zub_free.
[[nodiscard]] sr_srv_t *srv_dup(const sr_srv_t *srv);
// Whether both commits carry the same commit text.
int commitments_are_the_same(const sr_commit_t *commit_one, const sr_commit_t *commit_two);
