#include "feature/rend/rendcache.h"

#include "lib/log/util_bug.h"

size_t rend_cache_clean_v2_descs_as_dir(time_t)
{
  return 0;
}

void rend_cache_clean(time_t, rend_cache_type_t cache_type)
{
  zub_require(cache_type == REND_CACHE_TYPE_CLIENT || cache_type == REND_CACHE_TYPE_SERVICE);
}

int rend_cache_store_v2_desc_as_client(const char *, const char *, const rend_data_t *,
                                       rend_cache_entry_t **entry)
{
  if (entry)
    *entry = nullptr;
  return -1;
}
