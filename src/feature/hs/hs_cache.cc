#include "feature/hs/hs_cache.h"

// Until onion services are built no descriptor is cached.
size_t rend_cache_get_total_allocation(void)
{
  return 0;
}

size_t hs_cache_handle_oom(time_t, size_t)
{
  return 0;
}
