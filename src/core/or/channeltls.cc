#include "core/or/channeltls.h"

#include "lib/log/util_bug.h"

channel_t *channel_tls_to_base(channel_tls_t *tlschan)
{
  return tlschan ? &tlschan->base_ : nullptr;
}

channel_tls_t *channel_tls_from_base(channel_t *chan)
{
  if (!chan)
    return nullptr;
  zub_require(chan->magic == TLS_CHAN_MAGIC);
  return reinterpret_cast<channel_tls_t *>(chan);
}

// Until OR connections are opened from here, no outgoing link can start.
channel_t *channel_tls_connect(const zub_addr_t *, uint16_t, const char *,
                               const ed25519_public_key_t *)
{
  return nullptr;
}
