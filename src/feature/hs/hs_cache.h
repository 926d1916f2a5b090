#pragma once
// The onion-service descriptor caches, as memory pressure reaches them.

#include <cstddef>
#include <ctime>

// The memory held by the descriptor caches of both generations.
size_t rend_cache_get_total_allocation(void);
// Removes descriptors held as a directory, oldest first, until at least
// `min_remove_bytes` are freed or none is left; the bytes freed.
size_t hs_cache_handle_oom(time_t now, size_t min_remove_bytes);
