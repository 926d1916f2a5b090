#include "feature/rend/rendcache.h"

#include <cerrno>

#include "app/config/options.h"
#include "feature/rend/rendcommon.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

size_t rend_cache_clean_v2_descs_as_dir(time_t)
{
  return 0;
}

void rend_cache_clean(time_t, rend_cache_type_t cache_type)
{
  zub_require(cache_type == REND_CACHE_TYPE_CLIENT || cache_type == REND_CACHE_TYPE_SERVICE);
}

int rend_cache_store_v2_desc_as_dir(const char *)
{
  return -1;
}

int rend_cache_lookup_v2_desc_as_dir(const char *query, const char **desc)
{
  *desc = nullptr;
  if (!rend_valid_descriptor_id(query)) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Rejecting v2 rendezvous descriptor request -- descriptor ID contains illegal "
           "characters: %s",
           escaped_safe_str(query));
    return -1;
  }
  return 0;
}

int rend_cache_store_v2_desc_as_client(const char *, const char *, const rend_data_t *,
                                       rend_cache_entry_t **entry)
{
  if (entry)
    *entry = nullptr;
  return -1;
}

int rend_cache_lookup_entry(const char *, int, rend_cache_entry_t **entry_out)
{
  if (entry_out)
    *entry_out = nullptr;
  return -ENOENT;
}

int rend_cache_lookup_v2_desc_as_service(const char *, const char **desc)
{
  if (desc)
    *desc = nullptr;
  return 0;
}
