// The extended OR port's handler over a byte stream from a transport
// proxy. The first input byte chooses how: odd, the target authenticates
// the way a proxy that knows the cookie does (its client nonce from the
// input, its hash over the relay's nonce) and the rest of the input is
// commands; even, the rest is the whole stream, authentication included.
// Each later byte below 0x10 ends a read there, so records arrive in pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/or_connection_st.h"
#include "feature/relay/ext_orport.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/log.h"

#include "../quiet_start.h"

namespace {

uint8_t cookie[EXT_OR_PORT_AUTH_COOKIE_LEN];

// Feeds `bytes`, a read at a time; false once the connection is closed.
bool feed(or_connection_t *c, const std::string &bytes)
{
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = start + 1;
    while (end < bytes.size() && uint8_t(bytes[end - 1]) >= 0x10)
      ++end;
    buf_add(c->base_.inbuf, bytes.data() + start, end - start);
    start = end;
    if (connection_ext_or_process_inbuf(c) < 0 || c->base_.marked_for_close)
      return false;
  }
  return true;
}

std::string take_output(or_connection_t *c)
{
  std::string out(buf_datalen(c->base_.outbuf), '\0');
  buf_get_bytes(c->base_.outbuf, out.data(), out.size());
  c->base_.outbuf_flushlen = 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    init_logging(1);
    fuzz_quiet_start();
    or_options_t *o = options_new();
    options_init(o);
    config_replace_global_options(o);
    memset(cookie, 0x5a, sizeof(cookie));
    ext_or_auth_cookie = cookie;
    ext_or_auth_cookie_is_set = 1;
    return true;
  }();
  (void)ready;
  if (size < 1)
    return 0;
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);

  or_connection_t *c = or_connection_new(CONN_TYPE_OR, AF_INET);
  c->base_.type = CONN_TYPE_EXT_OR;
  // No socket: output waits as if for the write allowance.
  c->base_.write_blocked_on_bw = 1;
  connection_ext_or_start_auth(c);
  std::string rest = input;
  bool open = true;
  if (data[0] & 1) {
    std::string nonce = input.substr(0, 32);
    nonce.resize(32, '\0');
    rest = input.size() > 32 ? input.substr(32) : "";
    take_output(c);
    open = feed(c, "\x01" + nonce);
    const std::string reply = take_output(c);
    if (open && reply.size() == 64) {
      std::string msg = "ExtORPort authentication client-to-server hash" + nonce +
                        reply.substr(32);
      char hash[DIGEST256_LEN];
      crypto_hmac_sha256(hash, reinterpret_cast<const char *>(cookie), sizeof(cookie),
                         msg.data(), msg.size());
      open = feed(c, std::string(hash, sizeof(hash)));
      if (open && (take_output(c) != "\x01" || c->base_.state != EXT_OR_CONN_STATE_OPEN))
        abort();  // the right hash must be taken
    }
  }
  if (open)
    (void)feed(c, rest);
  // Whatever the stream, the cookie is never put out whole.
  const std::string out = take_output(c);
  if (out.find(std::string(reinterpret_cast<const char *>(cookie), sizeof(cookie))) !=
      std::string::npos)
    abort();
  // A marked connection is on the closeable list, which unlinking leaves.
  if (c->base_.marked_for_close)
    connection_unlink(&c->base_);
  else
    connection_free_minimal(&c->base_);
  return 0;
}
