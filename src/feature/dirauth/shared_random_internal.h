#pragma once
// Inside the shared-random protocol, for its state and its tests.

#include <cstddef>
#include <cstdint>

#include "feature/dirauth/shared_random_state.h"

struct sr_commit_t;
struct sr_srv_t;
struct smartlist_t;

// The upper-case hex identity of the commit's authority.
const char *sr_commit_get_rsa_fpr(const sr_commit_t *commit);
// The 56-character texts of the commit's reveal and commit into `dst` of
// `len` bytes (at least 57); 0 or -1.
int reveal_encode(const sr_commit_t *commit, char *dst, size_t len);
int commit_encode(const sr_commit_t *commit, char *dst, size_t len);
// Whether the reveal has the commit's time and hashes to the commit's
// hashed reveal; 0 or -1 (logged).
int verify_commit_and_reveal(const sr_commit_t *commit);
// The value of `reveal_num` reveals hashed to `hashed_reveals` (32 bytes)
// after `previous_srv` (may be null); the caller frees it, null on failure.
[[nodiscard]] sr_srv_t *generate_srv(const char *hashed_reveals, uint64_t reveal_num,
                                     const sr_srv_t *previous_srv);
// The vote line of `commit` in `phase`; new text.
[[nodiscard]] char *get_vote_line_from_commit(const sr_commit_t *commit, sr_phase_t phase);
// The previous (current) value a majority of the participating `votes`
// agree on, or null; it belongs to one of the votes.
const sr_srv_t *get_majority_srv_from_votes(const smartlist_t *votes, int current);

// The state itself, for tests.
struct sr_state_t {
  char *fname;  // the path of "sr-state"
  uint32_t version;
  time_t valid_after;
  time_t valid_until;
  sr_phase_t phase;
  uint64_t n_protocol_runs;
  uint32_t n_commit_rounds;
  uint32_t n_reveal_rounds;
  digestmap_t *commits;
  sr_srv_t *previous_srv;
  sr_srv_t *current_srv;
  unsigned int is_srv_fresh : 1;
};
// The state in force, or null before sr_state_init.
sr_state_t *get_sr_state(void);
// The phase of the round starting at `valid_after`.
sr_phase_t get_sr_protocol_phase(time_t valid_after);
// The end of the protocol run the round of `now` belongs to.
time_t get_state_valid_until_time(time_t now);
// "commit", "reveal", or "unknown".
const char *get_phase_str(sr_phase_t phase);
