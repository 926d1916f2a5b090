#pragma once
// What the connection layer and the network view call of the guard logic.

#include <cstdint>
#include <ctime>

#include "lib/malloc/malloc.h"

struct networkstatus_t;
struct smartlist_t;

// The guard a pending circuit or directory fetch depends on.
struct circuit_guard_state_t {
  int state;
  time_t state_set_at;
};

void circuit_guard_state_free_(circuit_guard_state_t *state);
#define circuit_guard_state_free(s) FREE_AND_NULL(circuit_guard_state_free_, (s))
// Releases a pending guard state that will not be used, neither crediting
// nor blaming the guard, and clears the caller's pointer.
void entry_guard_cancel(circuit_guard_state_t **guard_state_p);

// Whether a circuit through the state's guard could still be used: 1
// without a state or without UseEntryGuards, else when its guard still
// exists in a selection.
int entry_guard_could_succeed(const circuit_guard_state_t *guard_state);

// The guard selection in force.
struct guard_selection_t;
guard_selection_t *get_guard_selection_info(void);
// Moves circuits waiting on non-primary guards (among `all_circuits`, the
// origin circuits) that may now go on to `newly_complete_out`; 1 when it
// moved any, else 0.
int entry_guards_upgrade_waiting_circuits(guard_selection_t *gs, const smartlist_t *all_circuits,
                                          smartlist_t *newly_complete_out);

// Whether guard fractions from the consensus are applied: the option
// UseGuardFraction unless "auto", else the consensus parameter (default 0).
// Null asks about the latest consensus.
int should_apply_guardfraction(const networkstatus_t *ns);

// A guard-flagged relay's bandwidth split by the share of time it served
// as a guard.
struct guardfraction_bandwidth_t {
  int guard_bw;      // the share, rounded to nearest
  int non_guard_bw;  // the rest
};
// Splits `orig_bandwidth` by `guardfraction_percentage` (0 to 100; above is
// fatal).
void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *guardfraction_bw,
                                       int orig_bandwidth, uint32_t guardfraction_percentage);

// Re-chooses and updates the guard selection from the consensus and the
// options; 1 when anything changed. Until guards are kept, never.
int guards_update_all(void);
// Why the guards keep circuits from being built for lack of directory
// information, or null (static text). Until guards are kept, always null.
const char *entry_guards_get_err_str_if_dir_info_missing(int using_mds, int num_present,
                                                         int num_usable);

struct or_state_t;
// Reads the guard lines of the state; with set 0 only checks them. 0, or -1
// with an owned message in *msg.
int entry_guards_parse_state(or_state_t *state, int set, char **msg);
// Writes the guard lines into the state when they changed.
void entry_guards_update_state(or_state_t *state);

struct cpath_build_state_t;
struct node_t;
// The first hop of a new circuit of `purpose` (`state` may be null) from
// the guards in force, or null; on success *guard_state_out receives the
// circuit's new guard state.
const node_t *guards_choose_guard(cpath_build_state_t *state, uint8_t purpose,
                                  circuit_guard_state_t **guard_state_out);
