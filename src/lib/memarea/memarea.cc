#include "lib/memarea/memarea.h"

#include <cstdint>
#include <cstring>

#include "lib/log/util_bug.h"

namespace {

using memarea_detail::SENTINEL_VAL;
constexpr size_t CHUNK_SIZE = 4096;
constexpr size_t ALIGN = 8;
static_assert(alignof(memarea_chunk_t) == ALIGN);

constexpr size_t CHUNK_HEADER_SIZE = offsetof(memarea_chunk_t, mem);
static_assert(CHUNK_HEADER_SIZE == 24, "chunk header is three words");

inline char *realign(char *p)
{
  return reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + ALIGN - 1) & ~uintptr_t(ALIGN - 1));
}

inline uint32_t sentinel_of(const memarea_chunk_t *chunk)
{
  uint32_t v;
  memcpy(&v, chunk->mem + chunk->mem_size, sizeof(v));
  return v;
}

inline void check_sentinel(const memarea_chunk_t *chunk)
{
  const uint32_t sent_val = sentinel_of(chunk);
  zub_require(sent_val == SENTINEL_VAL);
}

constexpr size_t STANDARD_MEM_SIZE = CHUNK_SIZE - CHUNK_HEADER_SIZE;

// Standard chunks of dropped areas, kept per thread for the next area: a
// parse that makes and drops an area per document would otherwise fetch
// fresh (and freshly faulted) memory each time.
constexpr unsigned MAX_CACHED_CHUNKS = 64;

struct chunk_cache_t {
  memarea_chunk_t *kept = nullptr;
  unsigned count = 0;
  bool gone = false; // the thread is ending: free at once
  ~chunk_cache_t()
  {
    while (memarea_chunk_t *chunk = kept) {
      kept = chunk->next_chunk;
      zub_free_(chunk);
    }
    gone = true;
  }
};

thread_local chunk_cache_t chunk_cache;

// An empty chunk made ready for use, its sentinel in place.
memarea_chunk_t *reset_chunk(memarea_chunk_t *chunk, size_t total)
{
  chunk->next_chunk = nullptr;
  chunk->mem_size = total - CHUNK_HEADER_SIZE;
  chunk->next_mem = chunk->mem;
  zub_require((reinterpret_cast<uintptr_t>(chunk->mem) & (ALIGN - 1)) == 0);
  memcpy(chunk->mem + chunk->mem_size, &SENTINEL_VAL, sizeof(SENTINEL_VAL));
  return chunk;
}

memarea_chunk_t *alloc_chunk(size_t total)
{
  if (total < CHUNK_SIZE)
    total = CHUNK_SIZE;
  if (total == CHUNK_SIZE) {
    chunk_cache_t &cache = chunk_cache;
    if (memarea_chunk_t *chunk = cache.kept) {
      cache.kept = chunk->next_chunk;
      --cache.count;
      return reset_chunk(chunk, total);
    }
  }
  return reset_chunk(static_cast<memarea_chunk_t *>(zub_malloc_(total + sizeof(SENTINEL_VAL))),
                     total);
}

void chunk_free(memarea_chunk_t *chunk)
{
  check_sentinel(chunk);
  chunk_cache_t &cache = chunk_cache;
  if (!zub_reuse_released_blocks || chunk->mem_size != STANDARD_MEM_SIZE || cache.gone ||
      cache.count >= MAX_CACHED_CHUNKS) {
    zub_free_(chunk);
    return;
  }
  chunk->next_chunk = cache.kept;
  cache.kept = chunk;
  ++cache.count;
}

}  // namespace

namespace {

// A standard chunk for `area`: one of its spares, else a new one.
memarea_chunk_t *take_standard_chunk(memarea_t *area)
{
  memarea_chunk_t *chunk = area->spare;
  if (!chunk)
    return alloc_chunk(CHUNK_SIZE);
  area->spare = chunk->next_chunk;
  return reset_chunk(chunk, CHUNK_SIZE);
}

}  // namespace

memarea_t *memarea_new(void)
{
  auto *area = static_cast<memarea_t *>(zub_malloc_(sizeof(memarea_t)));
  area->first = alloc_chunk(CHUNK_SIZE);
  area->spare = nullptr;
  return area;
}

void memarea_drop_all_(memarea_t *area)
{
  if (!area)
    return;
  for (memarea_chunk_t *chunk = area->first, *next; chunk; chunk = next) {
    next = chunk->next_chunk;
    chunk_free(chunk);
  }
  for (memarea_chunk_t *chunk = area->spare, *next; chunk; chunk = next) {
    next = chunk->next_chunk;
    chunk_free(chunk);
  }
  area->first = nullptr;
  zub_free_(area);
}

void memarea_clear(memarea_t *area)
{
  memarea_chunk_t *first = area->first;
  for (memarea_chunk_t *chunk = first->next_chunk, *next; chunk; chunk = next) {
    next = chunk->next_chunk;
    check_sentinel(chunk);
    if (!zub_reuse_released_blocks || chunk->mem_size != STANDARD_MEM_SIZE) {
      zub_free_(chunk);
      continue;
    }
    // Kept for the next fill of this area: the same parse usually follows.
    chunk->next_chunk = area->spare;
    area->spare = chunk;
  }
  first->next_chunk = nullptr;
  first->next_mem = first->mem;
}

// The checks and the case of a request that fits are memarea_alloc's own,
// inline in the header.
void *memarea_detail::alloc_in_new_chunk(memarea_t *area, size_t sz)
{
  memarea_chunk_t *chunk = area->first;
  if (sz + CHUNK_HEADER_SIZE >= CHUNK_SIZE) {
    // A large request gets a chunk of its own, linked behind the current
    // one so the current chunk's free space still serves small requests.
    memarea_chunk_t *big = alloc_chunk(sz + CHUNK_HEADER_SIZE);
    big->next_chunk = chunk->next_chunk;
    chunk->next_chunk = big;
    chunk = big;
  } else {
    memarea_chunk_t *fresh = take_standard_chunk(area);
    fresh->next_chunk = chunk;
    area->first = fresh;
    chunk = fresh;
  }
  zub_require(chunk->mem_size >= sz);
  char *result = chunk->next_mem;
  chunk->next_mem = realign(chunk->next_mem + sz);
  return result;
}

void *memarea_alloc_zero(memarea_t *area, size_t sz)
{
  void *result = memarea_alloc(area, sz);
  memset(result, 0, sz);
  return result;
}

void *memarea_memdup(memarea_t *area, const void *s, size_t n)
{
  void *result = memarea_alloc(area, n);
  if (n)
    memcpy(result, s, n);
  return result;
}

char *memarea_strdup(memarea_t *area, const char *s)
{
  return static_cast<char *>(memarea_memdup(area, s, strlen(s) + 1));
}

char *memarea_strndup(memarea_t *area, const char *s, size_t n)
{
  zub_require(n < SIZE_T_CEILING);
  const size_t len = strnlen(s, n);
  char *result = static_cast<char *>(memarea_alloc(area, len + 1));
  memcpy(result, s, len);
  result[len] = '\0';
  return result;
}

int memarea_owns_ptr(const memarea_t *area, const void *p)
{
  const char *ptr = static_cast<const char *>(p);
  for (const memarea_chunk_t *chunk = area->first; chunk; chunk = chunk->next_chunk) {
    if (ptr >= chunk->mem && ptr < chunk->next_mem)
      return 1;
  }
  return 0;
}

void memarea_get_stats(memarea_t *area, size_t *allocated_out, size_t *used_out)
{
  size_t a = 0, u = 0;
  for (memarea_chunk_t *chunk = area->first; chunk; chunk = chunk->next_chunk) {
    check_sentinel(chunk);
    a += CHUNK_HEADER_SIZE + chunk->mem_size;
    zub_require(chunk->next_mem >= chunk->mem);
    u += CHUNK_HEADER_SIZE + size_t(chunk->next_mem - chunk->mem);
  }
  *allocated_out = a;
  *used_out = u;
}

void memarea_assert_ok(memarea_t *area)
{
  zub_require(area->first);
  for (memarea_chunk_t *chunk = area->first; chunk; chunk = chunk->next_chunk) {
    check_sentinel(chunk);
    zub_require(chunk->next_mem >= chunk->mem);
    zub_require(chunk->next_mem <= realign(chunk->mem + chunk->mem_size));
  }
}
