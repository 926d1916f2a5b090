#pragma once
// Operating-system entropy, with a seam over its sources for tests.

#include <atomic>
#include <cstddef>
#include <cstdint>

// 0, or -1 when no entropy source gave a non-zero buffer.
[[nodiscard]] int crypto_strongest_rand_raw(uint8_t *out, size_t out_len);

// Where OS entropy comes from. Each behaves like the system call of the
// same name: a result below 0 with errno set on failure.
struct crypto_entropy_sources_t {
  long (*getrandom_fn)(void *buf, size_t len, unsigned flags);
  int (*open_fn)(const char *path, int flags);
};

// Installs `sources` (null: the real system calls); returns the previous set.
const crypto_entropy_sources_t *
crypto_rand_set_entropy_sources(const crypto_entropy_sources_t *sources);

// Cleared for good the first time getrandom fails for a reason other than
// an interruption.
extern std::atomic<bool> getrandom_works;
