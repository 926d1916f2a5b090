// Until client and directory-request statistics are kept, there is nothing
// to record: these are the answers of a relay with both switched off.
#include "feature/stats/geoip_stats.h"

void geoip_note_client_seen(geoip_client_action_t, const zub_addr_t *, const char *, time_t) {}

void geoip_change_dirreq_state(uint64_t, dirreq_type_t, dirreq_state_t) {}

// No client-address cache is kept until client statistics are.
size_t geoip_client_cache_total_allocation(void)
{
  return 0;
}

size_t geoip_client_cache_handle_oom(time_t, size_t)
{
  return 0;
}
