#pragma once
// The onion-service descriptor caches, as memory pressure reaches them.

#include <cstddef>
#include <ctime>

// The memory held by the descriptor caches of both generations.
size_t rend_cache_get_total_allocation(void);
// Removes descriptors held as a directory, oldest first, until at least
// `min_remove_bytes` are freed or none is left; the bytes freed.
size_t hs_cache_handle_oom(time_t now, size_t min_remove_bytes);

// Largest descriptor accepted or made, unless the consensus says otherwise
// ("HSV3MaxDescriptorSize").
#define HS_DESC_MAX_LEN 50000

// The largest descriptor text, in bytes, from the consensus.
size_t hs_cache_get_max_descriptor_size(void);
