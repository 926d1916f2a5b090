#pragma once
// Whole files mapped read-only, for the large document caches.

#include <cstddef>

struct zub_mmap_t {
  const char *data;
  size_t size;
  size_t mapping_size;  // the length mapped; equal to size
};

// Maps all of `filename` read-only. A new handle, or null with errno telling
// why: ENOENT (missing), ERANGE (empty, never mapped), EFBIG (too large) or
// the system's error.
[[nodiscard]] zub_mmap_t *zub_mmap_file(const char *filename);
// Removes the mapping and frees the handle; 0 (also for null), or -1 with the
// handle kept.
int zub_munmap_file(zub_mmap_t *handle);
