// SOCKS proxy replies, client side.

#include "core/proto/proto_socks_client.h"

#include <cstdint>

#include "core/or/reasons.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

// Longest reply read here: a SOCKS 5 connect reply naming a 255-byte host.
constexpr size_t MAX_REPLY = 7 + 255;

int fail(char **reason, const char *text)
{
  if (reason)
    *reason = zub_strdup(text);
  return -1;
}

// A reply that does not start with the version its protocol answers with
// is not a reply of that protocol at all.
int wrong_version(char **reason, const char *what, uint8_t got)
{
  if (reason)
    zub_asprintf(reason, "unexpected version %u in %s reply", unsigned(got), what);
  return -1;
}

}  // namespace

int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason)
{
  if (reason)
    *reason = nullptr;
  const size_t have = buf_datalen(buf);
  if (have < 2)
    return 0;
  uint8_t data[MAX_REPLY];
  const size_t n = have < sizeof(data) ? have : sizeof(data);
  buf_peek(buf, data, n);

  switch (state) {
    case PROXY_SOCKS4_WANT_CONNECT_OK:
      if (data[0] != 0)
        return wrong_version(reason, "SOCKS 4", data[0]);
      if (n < 8)
        return 0;
      if (data[1] != 90)
        return fail(reason, socks4_response_code_to_string(data[1]));
      buf_drain(buf, 8);
      return 1;

    case PROXY_SOCKS5_WANT_AUTH_METHOD_NONE:
      if (data[0] != 5)
        return wrong_version(reason, "SOCKS 5 method", data[0]);
      if (data[1] != 0)
        return fail(reason, "server doesn't support any of our available authentication methods");
      log_info(LD_NET, "SOCKS 5 client: continuing without authentication");
      buf_clear(buf);
      return 1;

    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
      if (data[0] != 5)
        return wrong_version(reason, "SOCKS 5 method", data[0]);
      if (data[1] == 0) {
        log_info(LD_NET,
                 "SOCKS 5 client: we have auth details but server doesn't require "
                 "authentication.");
        buf_clear(buf);
        return 1;
      }
      if (data[1] == 2) {
        log_info(LD_NET, "SOCKS 5 client: need authentication.");
        buf_clear(buf);
        return 2;
      }
      return fail(reason, "server doesn't support any of our available authentication methods");

    case PROXY_SOCKS5_WANT_AUTH_RFC1929_OK:
      if (data[0] != 1)
        return wrong_version(reason, "RFC 1929 authentication", data[0]);
      if (data[1] != 0)
        return fail(reason, "authentication failed");
      log_info(LD_NET, "SOCKS 5 client: authentication successful.");
      buf_clear(buf);
      return 1;

    case PROXY_SOCKS5_WANT_CONNECT_OK: {
      if (data[0] != 5)
        return wrong_version(reason, "SOCKS 5 connect", data[0]);
      if (n < 4)
        return 0;
      size_t len;
      switch (data[3]) {
        case 1: len = 10; break;
        case 4: len = 22; break;
        case 3:
          if (n < 5)
            return 0;
          len = 7 + size_t(data[4]);
          break;
        default: return fail(reason, "invalid response to connect request");
      }
      if (n < len)
        return 0;
      if (data[1] != 0)
        return fail(reason, socks5_response_code_to_string(data[1]));
      buf_drain(buf, len);
      return 1;
    }

    default:
      return fail(reason, "invalid proxy state");
  }
}
