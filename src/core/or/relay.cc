#include "core/or/relay.h"

// Cell queues have no limit to re-read until they are built.
void relay_consensus_has_changed(const networkstatus_t *) {}
