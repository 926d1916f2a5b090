#pragma once
// The TLS channel: a channel whose lower layer is an OR connection.

#include <cstdint>

#include "core/or/channel.h"
#include "lib/log/util_bug.h"

struct or_connection_t;
struct channel_listener_t;

#define TLS_CHAN_MAGIC 0x8A192427u

struct channel_tls_t {
  channel_t base_;        // first, so a TLS channel is a channel
  or_connection_t *conn;  // not owned; null once the connection has gone
};

// The embedded channel; null gives null.
inline channel_t *channel_tls_to_base(channel_tls_t *tlschan)
{
  return tlschan ? &tlschan->base_ : nullptr;
}
// The TLS channel a channel is; null gives null, another kind is fatal.
inline channel_tls_t *channel_tls_from_base(channel_t *chan)
{
  if (!chan)
    return nullptr;
  zub_require(chan->magic == TLS_CHAN_MAGIC);
  return reinterpret_cast<channel_tls_t *>(chan);
}
// A new outgoing TLS channel toward the relay, registered, or null when no
// connection could be started (nothing is registered then). `ed_id` may be
// null.
channel_t *channel_tls_connect(const zub_addr_t *addr, uint16_t port, const char *id_digest,
                               const ed25519_public_key_t *ed_id);
// A new registered incoming channel over an accepted connection that has
// none yet; the caller queues it on the listener.
channel_t *channel_tls_handle_incoming(or_connection_t *orconn);

// The one listener of incoming TLS channels: null until started.
channel_listener_t *channel_tls_get_listener(void);
channel_listener_t *channel_tls_start_listener(void);
// At shutdown, before the channels themselves are freed.
void channel_tls_free_all(void);

// The connection's state moved: OPEN opens the channel, leaving OPEN puts
// an open channel in maintenance.
void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan, or_connection_t *conn,
                                               uint8_t old_state, uint8_t state);
// Marks the channel local or remote by the connection's address.
void channel_tls_update_marks(or_connection_t *conn);

// Where the connection's cells enter: by state, they go to the handshake,
// up to the channel's handler, or close the connection.
void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn);
// The same for a RELAY or RELAY_EARLY cell in the link's wire form, which it
// takes; it also stamps the channel's activity, as the reader does before
// other cells. `connectivity_noted` spans one read of the link: the guards'
// note that we are online (the read's time) is made for its first cell.
void channel_tls_handle_packed_relay_cell(packed_cell_t *cell, or_connection_t *conn,
                                          bool &connectivity_noted);
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn);

// PADDING cells received, for the statistics dump.
uint64_t stats_n_padding_cells_processed(void);
