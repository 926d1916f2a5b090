#pragma once
// The channel registry and its neighbours, as tests reach them.

#include <ctime>

#include "core/or/channel.h"
#include "feature/stats/geoip_stats.h"

struct circuit_build_times_t;
struct or_connection_t;
struct smartlist_t;

// The registry's lists, created empty on first use.
smartlist_t *channel_all_channels(void);
smartlist_t *channel_active_channels(void);
smartlist_t *channel_finished_channels(void);
// The most recently added channel under that RSA digest in the identity
// map, or null; the rest follow through next_with_same_id.
channel_t *channel_identity_map_first(const char *rsa_id_digest);
// The number of identity-map entries.
unsigned channel_identity_map_size(void);
// Calls `fn` with the digest and the channel list of every identity-map
// entry, in table order; `fn` must leave the map as it is.
void channel_identity_map_foreach(void (*fn)(const uint8_t *digest, channel_t *list, void *arg),
                                  void *arg);
