#pragma once
// The memory total read from any meminfo-format file, for tests.

#include <cstddef>

int get_total_system_memory_from_file(const char *path, size_t *mem_out);
// Forgets the cached total.
void meminfo_clear_cache(void);
