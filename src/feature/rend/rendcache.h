#pragma once
// The previous generation's descriptor caches, as the current
// generation's cleaning reaches them.

#include <cstddef>
#include <ctime>

#include "feature/hs/hs_cache.h"

// Drops directory descriptors published before `cutoff`; the bytes freed.
// Nothing is stored until that generation's directory exists.
size_t rend_cache_clean_v2_descs_as_dir(time_t cutoff);
// Drops client (or local-service) descriptors more than three days old.
// Nothing is stored until that generation's client exists.
void rend_cache_clean(time_t now, rend_cache_type_t cache_type);
