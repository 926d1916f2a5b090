#pragma once
// The TLS channel: a channel whose lower layer is an OR connection.

#include <cstdint>

#include "core/or/channel.h"
#include "lib/log/util_bug.h"

struct or_connection_t;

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
// A new outgoing TLS channel toward the relay, or null when no connection
// could be started. `ed_id` may be null.
channel_t *channel_tls_connect(const zub_addr_t *addr, uint16_t port, const char *id_digest,
                               const ed25519_public_key_t *ed_id);
