// SOCKS proxy replies, client side: the first byte picks the handshake
// state, the second the chunk split, the rest is the reply. A reply is
// never half-consumed: incomplete or refused leaves the buffer as it was,
// and only a failure carries a reason.
#include <cstdint>
#include <string>

#include "core/proto/proto_socks_client.h"
#include "fuzz_buf.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size < 2)
    return 0;
  const int state = PROXY_SOCKS4_WANT_CONNECT_OK + data[0] % 5;
  buf_t *buf = fuzz_proto::buf_with_split(data + 2, size - 2, data[1]);
  char *reason = nullptr;
  const int r = fetch_from_buf_socks_client(buf, state, &reason);
  fuzz_proto::check(r >= -1 && r <= 2);
  fuzz_proto::check((r == -1) == (reason != nullptr));
  fuzz_proto::check(r == 2 ? state == PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929 : true);
  if (r <= 0)
    fuzz_proto::check(buf_datalen(buf) == size - 2);
  else
    fuzz_proto::check(buf_datalen(buf) < size - 2);
  zub_free(reason);
  buf_free(buf);
  return 0;
}
