#pragma once
// One relay as the process knows it: the join of its consensus entry,
// server descriptor and microdescriptor under its RSA identity.

#include <cstdint>
#include <ctime>

#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/geoip/country.h"

struct microdesc_t;
struct routerinfo_t;
struct routerstatus_t;

// A relay's three positions on the onion-service directory ring.
struct hsdir_index_t {
  uint8_t fetch[DIGEST256_LEN];         // where clients look for descriptors
  uint8_t store_first[DIGEST256_LEN];   // where services upload, first period
  uint8_t store_second[DIGEST256_LEN];  // and second period
};

struct node_t {
  HT_ENTRY(node_t) ht_ent;     // link in the RSA-identity map
  HT_ENTRY(node_t) ed_ht_ent;  // link in the Ed25519-identity map
  // Position in the node list's `nodes`; -1 when the node is in no list.
  int nodelist_idx;

  char identity[DIGEST_LEN];  // never changes after creation
  // The key this node is filed under in the Ed25519 map; all zero when it
  // is not filed there.
  ed25519_public_key_t ed25519_id;

  // The documents, none owned. `md` is counted in its `held_by_nodes`.
  microdesc_t *md;
  routerinfo_t *ri;
  routerstatus_t *rs;

  // The eight flags copied from the consensus entry.
  unsigned int is_running : 1;
  unsigned int is_valid : 1;
  unsigned int is_fast : 1;
  unsigned int is_stable : 1;
  unsigned int is_possible_guard : 1;
  unsigned int is_exit : 1;
  unsigned int is_bad_exit : 1;
  unsigned int is_hs_dir : 1;
  // A lookup by nickname has already warned about this node.
  unsigned int name_lookup_warned : 1;
  // Treat the node as refusing every exit request.
  unsigned int rejects_all : 1;
  // Connect over IPv6 when possible.
  unsigned int ipv6_preferred : 1;

  country_t country;  // of its IPv4 address; -1 when not known

  // Last successful reachability tests (authority bookkeeping); zeroed when
  // the OR addresses change.
  time_t last_reachable;
  time_t last_reachable6;

  hsdir_index_t hsdir_index;
};
