#pragma once
// Shared by the handshakes of this folder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/crypt_ops/crypto_util.h"

// A heap buffer of secret bytes, wiped however it goes out of scope.
class wiped_bytes {
 public:
  explicit wiped_bytes(size_t n) : buf_(n) {}
  ~wiped_bytes() { memwipe(buf_.data(), 0, buf_.size()); }
  wiped_bytes(const wiped_bytes &) = delete;
  wiped_bytes &operator=(const wiped_bytes &) = delete;
  uint8_t *data() { return buf_.data(); }
  const uint8_t *data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};
