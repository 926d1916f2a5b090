#pragma once
// The SOCKS 4, 4a and 5 negotiation of local applications on a SOCKS port,
// with RFC 1929 user names and passwords, read out of the stream's input
// buffer into its request. Main thread only.

#include <cstdint>

#include "lib/log/hook.h"

struct buf_t;
struct socks_request_t;

// The outcome of one message.
enum socks_result_t {
  SOCKS_RESULT_INVALID = -1,
  SOCKS_RESULT_TRUNCATED = 0,
  SOCKS_RESULT_DONE = 1,
  SOCKS_RESULT_MORE_EXPECTED = 2,
};

// The most bytes one message is parsed from: an RFC 1929 message with a
// 255-byte user name and password is the largest legal one.
#define MAX_SOCKS_MESSAGE_LEN 513

// Parses what the client has sent so far. 1: a whole request is in `req`
// and its bytes left the buffer. 0: more bytes are needed. -1: the input is
// refused and the buffer emptied. Whatever it leaves in req->reply
// (req->replylen bytes, the replies of every message handled, in order) the
// caller sends. `log_sockstype` is TestSocks, `safe_socks` SafeSocks.
int fetch_from_buf_socks(buf_t *buf, socks_request_t *req, int log_sockstype, int safe_socks);

// Puts a 10-byte SOCKS 5 reply with `reason` and an all-zero IPv4 address
// and port after the replies already in `req`.
void socks_request_set_socks5_error(socks_request_t *req, int reason);

// An application gave only an IP address: with `safe_socks` a warning (at
// most once per 5 seconds); always the controller's DANGEROUS_SOCKS event.
void log_unsafe_socks_warning(int socks_protocol, const char *address, uint16_t port,
                              int safe_socks);

// What the parser asks of the address map above it.
struct proto_socks_hooks_t {
  // Whether the address map holds an entry for the address.
  zub_hook<int(const char *address, int update_expiry)> addressmap_have_mapping;
};
proto_socks_hooks_t *proto_socks_hooks(void);
void proto_socks_hooks_reset(void);
