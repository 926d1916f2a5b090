#pragma once
// Channels: the cell-level view of a link. The connection layer reaches its
// link's channel through these few operations.

#include <cstdint>
#include <ctime>

struct or_connection_t;

typedef enum channel_state_t {
  CHANNEL_STATE_CLOSED = 0,
  CHANNEL_STATE_OPENING,
  CHANNEL_STATE_OPEN,
  CHANNEL_STATE_MAINT,
  CHANNEL_STATE_CLOSING,
  CHANNEL_STATE_ERROR,
} channel_state_t;

struct channel_t {
  channel_state_t state;
  uint64_t global_identifier;
  time_t timestamp_last_had_circuits;
  time_t timestamp_client;  // last use by a client, 0 when never
  unsigned n_circuits;      // circuits carried on this channel
  unsigned is_client : 1;   // the peer did not prove a relay identity
  unsigned is_bad_for_new_circs : 1;  // no new circuits go on this channel
};

// A channel carried by a TLS link.
struct channel_tls_t {
  channel_t base_;
  or_connection_t *conn;  // not owned; cleared when the link goes
};

channel_t *channel_tls_to_base(channel_tls_t *tlschan);
int channel_num_circuits(const channel_t *chan);
// Whether the peer is a client rather than a relay.
int channel_is_client(const channel_t *chan);
// Whether the channel is flagged unsuitable for new circuits.
int channel_is_bad_for_new_circs(const channel_t *chan);
// Flags channels unsuitable for new circuits (too old, non-canonical beside
// a canonical one, or with a better alternative); `digest` null for every
// relay.
void channel_update_bad_for_new_circs(const char *digest, int force);
// Lets the link-padding rules decide whether an idle open channel needs a
// padding cell now, later or not at all.
void channelpadding_decide_to_pad_channel(channel_t *chan);
// The channel's connection emptied its output buffer.
void channel_notify_flushed(channel_t *chan);
// Closes a channel because its link failed.
void channel_close_for_error(channel_t *chan);
// Free the channels and channel listeners that have finished closing.
void channel_run_cleanup(void);
void channel_listener_run_cleanup(void);
