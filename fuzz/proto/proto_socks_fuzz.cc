// The SOCKS server negotiation, fed the way a client's bytes arrive: the
// first byte picks SafeSocks, TestSocks, PreferSOCKSNoAuth and whether the
// address map knows every address; the second seeds the sizes of the
// chunks the rest is cut into. The parser is called after each chunk until
// it has an answer; the same bytes given in one piece must then give the
// same answer, replies, request and leftover bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/socks_request.h"
#include "core/proto/proto_socks.h"
#include "fuzz_buf.h"
#include "../quiet_start.h"

using namespace fuzz_proto;

namespace {

bool map_knows_everything = false;

struct Outcome {
  int result = 0;
  std::string replies, address, username, password;
  int version = 0, command = 0, port = 0, atyp = 0;
  size_t left = 0;
  bool operator==(const Outcome &) const = default;
};

// Feeds data[0..size) in chunks of the sizes the generator gives (all at
// once when seed is 0) and stops at the first answer. *fed is how many
// bytes went in.
Outcome run(const uint8_t *data, size_t size, unsigned flags, uint32_t seed, size_t *fed)
{
  socks_request_t *req = socks_request_new();
  req->socks_prefer_no_auth = (flags & 4) != 0;
  buf_t *buf = buf_new();
  Outcome o;
  size_t pos = 0;
  while (pos < size && o.result == 0) {
    size_t chunk = size - pos;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      chunk = 1 + (seed >> 16) % 64;
      if (chunk > size - pos)
        chunk = size - pos;
    }
    // A new chunk, as a read from the socket would add.
    buf_add_chunk_with_capacity(buf, chunk, 0);
    buf_add(buf, data + pos, chunk);
    pos += chunk;
    o.result = fetch_from_buf_socks(buf, req, (flags & 2) != 0, (flags & 1) != 0);
    check(o.result >= -1 && o.result <= 1);
    check(req->replylen <= sizeof(req->reply));
    o.replies.append(req->reply, req->replylen);
    req->replylen = 0;
  }
  *fed = pos;
  if (o.result == -1)
    check(buf_datalen(buf) == 0);
  if (o.result == 1) {
    check(memchr(req->address, '\0', sizeof(req->address)) != nullptr);
    check(req->socks_version == 4 || req->socks_version == 5);
    check(SOCKS_COMMAND_IS_CONNECT(req->command) || SOCKS_COMMAND_IS_RESOLVE(req->command));
    check(!req->username == !req->usernamelen && !req->password == !req->passwordlen);
    check_rest(buf, data, pos, pos - buf_datalen(buf));
  }
  o.left = buf_datalen(buf);
  o.version = req->socks_version;
  o.command = req->command;
  o.port = req->port;
  o.atyp = req->socks5_atyp;
  o.address = req->address;
  if (req->username)
    o.username.assign(req->username, req->usernamelen);
  if (req->password)
    o.password.assign(req->password, req->passwordlen);
  buf_free(buf);
  socks_request_free(req);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static or_options_t options{};
  static const bool ready = [] {
    fuzz_quiet_start();
    config_set_global_options_raw(&options);
    proto_socks_hooks()->addressmap_have_mapping = [](const char *, int) {
      return int(map_knows_everything);
    };
    return true;
  }();
  (void)ready;
  if (size < 2)
    return 0;
  const unsigned flags = data[0];
  map_knows_everything = (flags & 8) != 0;
  const uint32_t seed = 1u + data[1];
  data += 2, size -= 2;
  size_t fed = 0;
  const Outcome dribbled = run(data, size, flags, seed, &fed);
  size_t fed_whole = 0;
  const Outcome whole = run(data, fed, flags, 0, &fed_whole);
  // One call keeps the replies of every message it handles in the reply
  // buffer, so what was answered between pieces can be more than one call
  // has room for (RFC 1929 messages with empty credentials may repeat, and
  // an HTTP request after them is answered with a page); in one piece the
  // reply that does not fit is dropped or refuses the message.
  if (dribbled.replies.size() > MAX_SOCKS_REPLY_LEN)
    return 0;
  check(whole == dribbled);
  return 0;
}
