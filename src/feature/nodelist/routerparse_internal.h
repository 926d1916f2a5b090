#pragma once
// The dump store, visible to its tests, and the digest routine of the
// network-status parser.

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

// router_get_networkstatus_v3_hashes() of the first `len` bytes of s, for a
// caller that already knows the length of the text.
int router_get_networkstatus_v3_hashes_len(const char *s, size_t len, common_digests_t *digests);
