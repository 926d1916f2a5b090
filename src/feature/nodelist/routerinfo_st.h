#pragma once
// One parsed server descriptor.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "feature/relay/router.h"  // ROUTER_PURPOSE_*
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct crypto_pk_t;
struct curve25519_public_key_t;
struct short_policy_t;
struct smartlist_t;

struct routerinfo_t {
  signed_descriptor_t cache_info;
  char *nickname;  // 1 to 19 letters and digits
  uint32_t addr;   // IPv4, host order
  uint16_t or_port;
  uint16_t dir_port;
  // The first usable IPv6 "or-address".
  zub_addr_t ipv6_addr;
  uint16_t ipv6_orport;
  // The RSA onion key in DER form.
  char *onion_pkey;
  size_t onion_pkey_len;
  crypto_pk_t *identity_pkey;
  curve25519_public_key_t *onion_curve25519_pkey;  // owned copy, or null
  // Earliest expiry of the Ed25519 certificates; the largest time without.
  time_t cert_expiration_time;
  char *platform;
  char *protocol_list;
  // Bytes per second.
  uint32_t bandwidthrate;
  uint32_t bandwidthburst;
  uint32_t bandwidthcapacity;
  smartlist_t *exit_policy;          // of addr_policy_t
  short_policy_t *ipv6_exit_policy;  // or null
  long uptime;
  smartlist_t *declared_family;  // of texts, or null
  char *contact_info;
  unsigned int is_hibernating : 1;
  unsigned int caches_extra_info : 1;
  unsigned int allow_single_hop_exits : 1;
  unsigned int wants_to_be_hs_dir : 1;
  unsigned int policy_is_reject_star : 1;
  unsigned int needs_retest_if_added : 1;
  unsigned int supports_tunnelled_dir_requests : 1;
  unsigned int omit_from_vote : 1;
  protover_summary_flags_t pv;
  uint8_t purpose;  // ROUTER_PURPOSE_*
};

// Frees the descriptor with everything it owns. Accepts null.
void routerinfo_free_(routerinfo_t *router);
#define routerinfo_free(r) FREE_AND_NULL(routerinfo_free_, (r))
