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

// What the channel layer calls of circuits, the scheduler and the other
// layers that react to channels; tests put recorders in the members.
struct channel_neighbours_t {
  void (*circuit_n_chan_done)(channel_t *chan, int status, int close_origin_circuits);
  void (*circuit_unlink_all_from_channel)(channel_t *chan, int reason);
  void (*circuit_build_times_network_is_live)(circuit_build_times_t *cbt);
  void (*router_set_status)(const char *digest, int up);
  void (*geoip_note_client_seen)(geoip_client_action_t action, const zub_addr_t *addr,
                                 const char *transport_name, time_t now);
  void (*dos_new_client_conn)(or_connection_t *or_conn);
  int (*channelpadding_disable_padding_on_channel)(channel_t *chan);
  void (*channelpadding_reduce_padding_on_channel)(channel_t *chan);
  void (*scheduler_release_channel)(channel_t *chan);
  void (*scheduler_channel_doesnt_want_writes)(channel_t *chan);
  int (*channel_flush_from_first_active_circuit)(channel_t *chan, int max);
};
// The table in use; members may be replaced.
channel_neighbours_t *channel_neighbours(void);
// Puts the real neighbours back.
void channel_reset_neighbours(void);
