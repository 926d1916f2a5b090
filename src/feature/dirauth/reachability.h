#pragma once
// The authority's own reachability tests: each relay it knows is connected
// to about every 1280 seconds, in 128 groups by the first byte of its
// identity, one group every 10 seconds, and at once when its descriptor is
// new, names new OR addresses or ends a hibernation. A test that completes
// the link handshake with the identities the descriptor announces records
// the relay as reached. The node list asks for the tests through its hooks.
// Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct channel_t;
struct ed25519_public_key_t;
struct routerinfo_t;
struct zub_addr_t;

// Whether `ri`, arriving in place of `ri_old` (or null), is to be tested at
// once.
int dirserv_should_launch_reachability_test(const routerinfo_t *ri, const routerinfo_t *ri_old);

// Tests the next of the 128 groups of relays.
void dirserv_test_reachability(time_t now);
// Opens the test links to the relay of `router` (whose node must exist).
void dirserv_single_reachability_test(time_t now, routerinfo_t *router);
// An outgoing link to `addr`:`or_port` completed its handshake with these
// identities (`ed_id_rcvd` may be null): the relay, if this is one of its
// announced addresses and identities, was reached.
void dirserv_orconn_tls_done(const zub_addr_t *addr, uint16_t or_port, const char *digest_rcvd,
                             const ed25519_public_key_t *ed_id_rcvd);

// A test seam: how the test links are opened (the TLS channel connect
// while unset).
struct reachability_hooks_t {
  zub_hook<channel_t *(const zub_addr_t *addr, uint16_t port, const char *id_digest,
                       const ed25519_public_key_t *ed_id)>
      channel_tls_connect;
};
reachability_hooks_t *reachability_hooks(void);
// Back to all unset, and the next periodic test to the first group.
void reachability_hooks_reset(void);
