#pragma once
// Shared by the buffer-reader targets: the input as a buffer with a chunk
// boundary chosen by the input, and the check that a reader removed exactly
// a prefix of it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"

namespace fuzz_proto {

inline void check(bool ok)
{
  if (!ok)
    abort();
}

inline buf_t *buf_with_split(const uint8_t *data, size_t size, size_t at)
{
  buf_t *buf = buf_new();
  at = size ? at % (size + 1) : 0;
  buf_add(buf, data, at);
  if (at < size) {
    buf_add_chunk_with_capacity(buf, size - at, 0);
    buf_add(buf, data + at, size - at);
  }
  return buf;
}

// The buffer holds exactly data[consumed..size).
inline void check_rest(const buf_t *buf, const uint8_t *data, size_t size, size_t consumed)
{
  check(consumed <= size);
  size_t len = 0;
  char *rest = buf_extract(buf, &len);
  check(len == size - consumed && memcmp(rest, data + consumed, len) == 0);
  zub_free(rest);
}

} // namespace fuzz_proto
