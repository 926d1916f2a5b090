#pragma once
// Relay history, as the state file sees it: the bandwidth history sections.

struct or_state_t;

// Writes the bandwidth-history members of the state.
void rep_hist_update_state(or_state_t *state);
// Reads them. 0, or -1 with an owned message in *msg.
int rep_hist_load_state(or_state_t *state, char **msg);
