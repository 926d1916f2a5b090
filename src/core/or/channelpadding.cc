#include "core/or/channelpadding.h"

// No padding is scheduled yet, so its parameters are not kept.
void channelpadding_new_consensus_params(const networkstatus_t *) {}
