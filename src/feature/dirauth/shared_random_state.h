#pragma once
// The shared-random state of an authority: where it stands in the protocol
// run, the commits and reveals gathered, and the previous and current
// shared random values, mirrored after every change into "sr-state" in the
// data directory (mode 0600: it holds our reveal before it is public).
// Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/container/map.h"

struct sr_commit_t;
struct sr_srv_t;

enum sr_phase_t {
  SR_PHASE_COMMIT = 1,
  SR_PHASE_REVEAL = 2,
};

// Sets up the state, from the file when `read_from_disk`; an unusable file
// gives a new state, saved at once when `save_to_disk`. Then prepares it
// for the next voting round. 0, or -1 when that first save failed. Called
// once.
int sr_state_init(int save_to_disk, int read_from_disk);
// Prepares the state for the voting round starting at `valid_after`: a new
// protocol run rotates the values, computes the new one and starts over
// with our own commit.
void sr_state_update(time_t valid_after);

sr_phase_t sr_state_get_phase(void);
// The commits by identity; they belong to the state.
digestmap_t *sr_state_get_commits(void);
sr_commit_t *sr_state_get_commit(const char *rsa_identity);
// The state takes `commit`, replacing one of the same authority.
void sr_state_add_commit(sr_commit_t *commit);
// Copies the reveal of `commit` into the state's `saved_commit`.
void sr_state_copy_reveal_info(sr_commit_t *saved_commit, const sr_commit_t *commit);
void sr_state_delete_commits(void);

const sr_srv_t *sr_state_get_previous_srv(void);
const sr_srv_t *sr_state_get_current_srv(void);
// The state takes ownership (a value made with zub_malloc).
void sr_state_set_previous_srv(sr_srv_t *srv);
void sr_state_set_current_srv(sr_srv_t *srv);
// Frees both values.
void sr_state_clean_srvs(void);
void sr_state_set_valid_after(time_t valid_after);

// The current value was computed in this run and no consensus has
// followed yet.
void sr_state_set_fresh_srv(void);
void sr_state_unset_fresh_srv(void);
int sr_state_srv_is_fresh(void);

// Writes "sr-state"; 0 or -1 (logged).
int sr_state_save(void);
void sr_state_free_all(void);
int sr_state_is_initialized(void);
