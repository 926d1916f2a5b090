#include "core/or/channeltls.h"

// Until OR connections are opened from here, no outgoing link can start.
channel_t *channel_tls_connect(const zub_addr_t *, uint16_t, const char *,
                               const ed25519_public_key_t *)
{
  return nullptr;
}
