#include "core/or/circuitmux_ewma.h"

// No circuits are multiplexed yet, so there is no half-life to keep.
void cmux_ewma_set_options(const or_options_t *, const networkstatus_t *) {}
