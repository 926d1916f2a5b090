#pragma once
// The property every record parser must keep on any input: a failure is -1
// or -2 with no record; a success re-encodes to exactly the bytes consumed,
// and fails with -2 one byte short of them.

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/log/util_bug.h"

template <class T, class Parse, class Encode, class EncodedLen>
void round_trip(const uint8_t *data, size_t size, Parse parse, Encode encode,
                EncodedLen encoded_len, void (*free_fn)(T *))
{
  T *obj = nullptr;
  ssize_t n = parse(&obj, data, size);
  if (n < 0) {
    zub_require(n == -1 || n == -2);
    zub_require(obj == nullptr);
    return;
  }
  zub_require(obj != nullptr);
  zub_require(size_t(n) <= size);
  zub_require(encoded_len(obj) == n);
  // Exactly sized, so that the sanitizer sees any write past the end.
  std::vector<uint8_t> out(static_cast<size_t>(n));
  zub_require(encode(out.data(), out.size(), obj) == n);
  zub_require(n == 0 || memcmp(out.data(), data, size_t(n)) == 0);
  if (n > 0) {
    std::vector<uint8_t> shorter(size_t(n) - 1);
    zub_require(encode(shorter.data(), shorter.size(), obj) == -2);
  }
  free_fn(obj);
}
