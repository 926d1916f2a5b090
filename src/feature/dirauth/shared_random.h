#pragma once
// The authority's shared-random state.

// Starts the state, saving it to disk when `save_to_disk`; 0 or -1.
int sr_init(int save_to_disk);
// Saves the state and frees it.
void sr_save_and_cleanup(void);
struct networkstatus_t;
// A new consensus exists: the state takes its shared random values. No
// state keeps them yet.
void sr_act_post_consensus(const networkstatus_t *consensus);
