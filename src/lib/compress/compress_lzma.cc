// LZMA is known by name and magic bytes only: this build has no back end
// for it, so every operation reports it as unavailable.
#include <atomic>

#include "lib/compress/compress_internal.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// Nothing in this back end adds to it, because zub_lzma_compress_new() creates no state.
std::atomic<size_t> total_lzma_allocation{0};

int zub_lzma_method_supported(void)
{
  return 0;
}

const char *zub_lzma_get_version_str(void)
{
  return nullptr;
}

const char *zub_lzma_get_header_version_str(void)
{
  return nullptr;
}

zub_lzma_compress_state_t *zub_lzma_compress_new(int, compress_method_t method,
                                                 compression_level_t)
{
  zub_require(method == LZMA_METHOD);
  return nullptr;
}

zub_compress_output_t zub_lzma_compress_process(zub_lzma_compress_state_t *, char **, size_t *,
                                                const char **, size_t *, int)
{
  // Leaves the caller's pointers and counts as they were and never reads the state, so a null one
  // gives the same result.
  return ZUB_COMPRESS_ERROR;
}

void zub_lzma_compress_free_(zub_lzma_compress_state_t *state)
{
  // Null is what zub_lzma_compress_new() returns, so it must get past here without touching the
  // total.
  if (!state)
    return;
  total_lzma_allocation -= state->allocation;
  zub_free_(state);
}

size_t zub_lzma_compress_state_size(const zub_lzma_compress_state_t *state)
{
  // Unlike release, this needs a real state.
  zub_require(state);
  return state->allocation;
}

size_t zub_lzma_get_total_allocation(void)
{
  return total_lzma_allocation.load(std::memory_order_relaxed);
}

void zub_lzma_init(void)
{
  total_lzma_allocation = 0;
}
