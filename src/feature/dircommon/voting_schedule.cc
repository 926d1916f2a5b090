#include "feature/dircommon/voting_schedule.h"

// Nothing reads the schedule until the authority's voting is built.
void voting_schedule_recalculate_timing(const or_options_t *, time_t) {}
