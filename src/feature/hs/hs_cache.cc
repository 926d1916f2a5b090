#include "feature/hs/hs_cache.h"

#include "feature/nodelist/networkstatus.h"

// Until onion services are built no descriptor is cached.
size_t rend_cache_get_total_allocation(void)
{
  return 0;
}

size_t hs_cache_handle_oom(time_t, size_t)
{
  return 0;
}

size_t hs_cache_get_max_descriptor_size(void)
{
  return size_t(networkstatus_get_param(nullptr, "HSV3MaxDescriptorSize", HS_DESC_MAX_LEN, 1,
                                        INT32_MAX));
}
