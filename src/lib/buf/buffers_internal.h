#pragma once
// What the buffer module exposes to its tests only.

#include <cstddef>

// Released chunks of allocation size `alloc` this thread keeps for reuse.
unsigned buf_kept_chunk_count(size_t alloc);
// The most a thread keeps of one size.
unsigned buf_kept_chunk_limit(size_t alloc);
