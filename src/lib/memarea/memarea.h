#pragma once
// Arena allocator for short-lived parse results: many small allocations
// served from large chunks by a bump pointer, all freed at once.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// The records are here only so that the common case of memarea_alloc is
// inline: a tokenizer makes one request per line of a document. Nothing
// outside memarea.cc touches their fields.
struct memarea_chunk_t {
  memarea_chunk_t *next_chunk;
  size_t mem_size;
  char *next_mem;
  alignas(8) char mem[];  // followed directly by the sentinel
};

// `spare` holds the standard chunks a clear emptied, for this area's next
// fresh chunks; they are not part of the area until taken again.
struct memarea_t {
  memarea_chunk_t *first;
  memarea_chunk_t *spare;
};

namespace memarea_detail {
constexpr uint32_t SENTINEL_VAL = 0x90806622u;
// The request of memarea_alloc that the current chunk cannot hold.
[[nodiscard]] void *alloc_in_new_chunk(memarea_t *area, size_t sz);
}  // namespace memarea_detail

// A new area with one standard chunk.
[[nodiscard]] memarea_t *memarea_new(void);
// Frees every chunk and the area; accepts null.
void memarea_drop_all_(memarea_t *area);
#define memarea_drop_all(area) FREE_AND_NULL(memarea_drop_all_, (area))
// Frees every chunk but the first and empties it, so the area can be reused.
void memarea_clear(memarea_t *area);

// Each result lives until the next clear or drop; never null.
[[nodiscard]] inline void *memarea_alloc(memarea_t *area, size_t sz)
{
  using memarea_detail::SENTINEL_VAL;
  memarea_chunk_t *chunk = area->first;
  zub_require(chunk);
  uint32_t sent_val;
  memcpy(&sent_val, chunk->mem + chunk->mem_size, sizeof(sent_val));
  zub_require(sent_val == SENTINEL_VAL);
  zub_require(sz < SIZE_T_CEILING);
  if (sz == 0)
    sz = 1;
  zub_require(chunk->next_mem <= chunk->mem + chunk->mem_size);
  if (size_t(chunk->mem + chunk->mem_size - chunk->next_mem) < sz)
    return memarea_detail::alloc_in_new_chunk(area, sz);
  char *result = chunk->next_mem;
  // next_mem stays 8-aligned.
  chunk->next_mem = result + ((sz + 7) & ~size_t(7));
  return result;
}
[[nodiscard]] void *memarea_alloc_zero(memarea_t *area, size_t sz);
[[nodiscard]] void *memarea_memdup(memarea_t *area, const void *s, size_t n);
[[nodiscard]] char *memarea_strdup(memarea_t *area, const char *s);
// At most n bytes, stopping at a NUL; always NUL-terminated.
[[nodiscard]] char *memarea_strndup(memarea_t *area, const char *s, size_t n);

// 1 when p lies in the used part of some chunk, else 0.
int memarea_owns_ptr(const memarea_t *area, const void *p);
// allocated: headers plus usable bytes of every chunk; used: bytes handed out
// (headers included).
void memarea_get_stats(memarea_t *area, size_t *allocated_out, size_t *used_out);
void memarea_assert_ok(memarea_t *area);

#include "lib/malloc/malloc.h"
