#pragma once
// What the system says about its memory.

#include <cstddef>

// 0 with the total physical memory in bytes in *mem_out, or -1 with 0 there.
// An earlier successful answer stands in when the system cannot answer now.
int get_total_system_memory(size_t *mem_out);
// Logs the allocator's statistics at `severity` in the MM domain.
void zub_log_mallinfo(int severity);
