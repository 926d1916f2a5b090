#pragma once
// The previous generation's descriptor caches, as the current
// generation's cleaning and the directory client reach them.

#include <cstddef>
#include <ctime>

#include "feature/hs/hs_cache.h"

// Drops directory descriptors published before `cutoff`; the bytes freed.
// Nothing is stored until that generation's directory exists.
size_t rend_cache_clean_v2_descs_as_dir(time_t cutoff);
// Drops client (or local-service) descriptors more than three days old.
// Nothing is stored until that generation's client exists.
void rend_cache_clean(time_t now, rend_cache_type_t cache_type);

struct rend_cache_entry_t;
struct rend_data_t;

// Stores the descriptors of an upload to this directory. 0 when the first
// one parses, -1 otherwise; until that generation's descriptors are parsed
// every upload is refused.
int rend_cache_store_v2_desc_as_dir(const char *desc);
// The stored descriptor of the 32-character base32 id `query` in *desc: 1,
// 0 when absent (as every one is until uploads are stored), -1 for an id
// that does not decode.
int rend_cache_lookup_v2_desc_as_dir(const char *query, const char **desc);

// Keeps `desc`, fetched under the descriptor id `desc_id_base32` for the
// query `rend_query`; *entry (when given) names the cached entry. 0 when it
// is cached, -1 when refused. No client cache exists yet, so every
// descriptor is refused.
int rend_cache_store_v2_desc_as_client(const char *desc, const char *desc_id_base32,
                                       const rend_data_t *rend_query, rend_cache_entry_t **entry);

// A cached descriptor of the previous generation: its text as received.
struct rend_cache_entry_t {
  char *desc;
};
// The client cache's entry for the service ID `query` (version -1: any) in
// *entry_out: 0, or -ENOENT when none is cached. No client cache exists
// yet, so none ever is.
int rend_cache_lookup_entry(const char *query, int version, rend_cache_entry_t **entry_out);
// The descriptor text this process published for its own service
// `query` in *desc: 1 when there is one, 0 when not. Until that
// generation's services exist there never is.
int rend_cache_lookup_v2_desc_as_service(const char *query, const char **desc);
