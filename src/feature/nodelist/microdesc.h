#pragma once
// What the microdescriptor cache tells the rest of the network view.

#include "feature/nodelist/networkstatus.h"

struct or_options_t;

int we_use_microdescriptors_for_circuits(const or_options_t *options);
// The flavour whose consensus this process builds circuits from.
consensus_flavor_t usable_consensus_flavor(void);
