#pragma once
// What a directory server keeps to serve to others.

#include <cstdint>
#include <ctime>

#include <cstddef>

#include "lib/crypt_ops/crypto_digest.h"

// A document the server holds to send, shared by reference.
struct cached_dir_t {
  char *dir;
  char *dir_compressed;
  size_t dir_len;
  size_t dir_compressed_len;
  time_t published;
  common_digests_t digests;
  uint8_t digest_sha3_as_signed[DIGEST256_LEN];
  int refcnt;
};

// Keeps a copy of an accepted consensus text of flavour `flavor_name` for
// serving, with its digests, its SHA3-256 signed digest (32 bytes) and its
// valid-after time. The text stays the caller's.
void dirserv_set_cached_consensus_networkstatus(const char *consensus, const char *flavor_name,
                                                const common_digests_t *digests,
                                                const uint8_t *sha3_as_signed,
                                                time_t valid_after);
// The served copy of the consensus of flavour `flavor_name`, or null. None
// is kept until the directory server is built.
cached_dir_t *dirserv_get_consensus(const char *flavor_name);
