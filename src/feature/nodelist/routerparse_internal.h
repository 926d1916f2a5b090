#pragma once
// The dump store, visible to its tests.

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"

struct smartlist_t;

// One dumped document.
struct dumped_desc_t {
  char *filename;  // owned full path
  size_t len;
  uint8_t digest_sha256[DIGEST256_LEN];
  time_t when;
};

// The entries, oldest first, and their total length.
const smartlist_t *dump_desc_fifo_entries_(void);
uint64_t dump_desc_fifo_total_len_(void);
