#pragma once
// The cache entries and the directory cleaner with a global cutoff; for the
// module and its tests.

#include <cstddef>
#include <ctime>

#include "feature/hs/hs_cache.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct digest256map_t;
struct hs_desc_plaintext_data_t;

// A descriptor a service uploaded to this directory.
struct hs_cache_dir_descriptor_t {
  const uint8_t *key;  // the blinded key, inside plaintext_data
  time_t created_ts;   // wall clock at store time
  hs_desc_plaintext_data_t *plaintext_data;
  char *encoded_desc;  // the text as received; what is served
};

// A descriptor this client fetched.
struct hs_cache_client_descriptor_t {
  ed25519_public_key_t key;  // the service's identity key
  time_t expiration_ts;      // start of the period after the one it was stored in
  hs_descriptor_t *desc;
  char *encoded_desc;
};

// The introduction-point notes of one service, by authentication key.
struct hs_cache_client_intro_state_t {
  digest256map_t *intro_points;
};

// The memory an entry is charged.
size_t cache_get_dir_entry_size(const hs_cache_dir_descriptor_t *entry);
size_t cache_get_client_entry_size(const hs_cache_client_descriptor_t *entry);
// Removes the directory entries created at or before `global_cutoff`
// (when not 0), else those past their lifetime at `now`; the bytes freed.
size_t cache_clean_v3_as_dir(time_t now, time_t global_cutoff);
// The entry held for the key, whatever the consensus says, or null.
const hs_cache_dir_descriptor_t *cache_dir_entry_lookup(const uint8_t *blinded_key);
const hs_cache_client_descriptor_t *cache_client_entry_lookup(
    const ed25519_public_key_t *identity_pk);
