#pragma once
// Arena allocator for short-lived parse results: many small allocations
// served from large chunks by a bump pointer, all freed at once.

#include <cstddef>

struct memarea_t;

// A new area with one standard chunk.
[[nodiscard]] memarea_t *memarea_new(void);
// Frees every chunk and the area; accepts null.
void memarea_drop_all_(memarea_t *area);
#define memarea_drop_all(area) FREE_AND_NULL(memarea_drop_all_, (area))
// Frees every chunk but the first and empties it, so the area can be reused.
void memarea_clear(memarea_t *area);

// Each result lives until the next clear or drop; never null.
[[nodiscard]] void *memarea_alloc(memarea_t *area, size_t sz);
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
