#pragma once
// One microdescriptor: a relay's keys, family, IPv6 address and exit-port
// summaries, named in the consensus by the SHA-256 of its body.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/container/ht.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct short_policy_t;
struct smartlist_t;

struct microdesc_t {
  HT_ENTRY(microdesc_t) node;  // the cache map's link
  time_t last_listed;          // 0 when unknown
  unsigned int saved_location : 3;  // saved_location_t
  unsigned int no_save : 1;
  unsigned int held_in_map : 1;
  unsigned int held_by_nodes;  // nodes whose md points here
  off_t off;  // of the body's first byte in the text it came from
  // From the "onion-key" line to the next microdescriptor. Owned, except
  // for SAVED_IN_CACHE, where it points into the mapped cache file.
  char *body;
  size_t bodylen;
  uint8_t digest[DIGEST256_LEN];  // SHA-256 of the body
  // The RSA onion key in DER form.
  char *onion_pkey;
  size_t onion_pkey_len;
  curve25519_public_key_t *onion_curve25519_pkey;  // owned copy, or null
  ed25519_public_key_t *ed25519_identity_pkey;     // owned copy, or null
  zub_addr_t ipv6_addr;
  uint16_t ipv6_orport;
  smartlist_t *family;  // of texts, or null
  short_policy_t *exit_policy;
  short_policy_t *ipv6_exit_policy;
};

// Frees the microdescriptor with what it owns. One still in the cache map or
// still held by nodes is a caller error, reported (naming the caller's file
// and line) before it is freed. Accepts null.
void microdesc_free_(microdesc_t *md, const char *fname, int line);
#define microdesc_free(md)                        \
  do {                                            \
    microdesc_free_((md), __FILE__, __LINE__);    \
    (md) = nullptr;                               \
  } while (0)
