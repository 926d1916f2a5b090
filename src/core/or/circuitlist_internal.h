#pragma once
// The circuit registry and the (channel, circuit ID) map, as tests reach
// them.

#include <ctime>

#include "core/or/circuitlist.h"

struct circuit_build_times_t;
struct or_options_t;

// Circuits waiting for a channel, for other guards, and marked for close;
// created empty on first use.
smartlist_t *circuit_get_pending_chans_list(void);
smartlist_t *circuit_get_pending_other_guards_list(void);
smartlist_t *circuit_get_pending_close_list(void);

// Entries of the (channel, circuit ID) map: circuits and reservations.
unsigned chan_circid_map_size(void);
// Releases every entry; each must be a reservation by then (fatal
// otherwise), as at shutdown once every circuit is gone.
void chan_circid_map_free_all(void);
