#pragma once
// For messages read from a stream as they arrive: once a parser accepts the
// first n bytes of an input, each shorter prefix of them must ask for more
// (-2) with no record, never succeed early or call the message invalid.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "lib/log/util_bug.h"

template <class T, class Parse>
void prefixes_need_more(const uint8_t *data, size_t size, Parse parse, void (*free_fn)(T *))
{
  T *obj = nullptr;
  ssize_t n = parse(&obj, data, size);
  free_fn(obj);
  for (ssize_t k = 0; k < n; ++k) {
    // Exactly sized, so that the sanitizer sees any read past the end.
    std::vector<uint8_t> prefix(data, data + k);
    obj = reinterpret_cast<T *>(&prefix);
    zub_require(parse(&obj, prefix.data(), prefix.size()) == -2);
    zub_require(obj == nullptr);
  }
}
