#include "core/or/status.h"

// The report's lines come with the circuit, traffic and accounting counts
// they show; until then there is nothing to say.
int log_heartbeat(time_t) { return 0; }
