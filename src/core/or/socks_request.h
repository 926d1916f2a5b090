#pragma once
// What a client asked for in its SOCKS (or tunnel) request, and the replies
// the SOCKS negotiation has still to send it.

#include <cstddef>
#include <cstdint>

#define MAX_SOCKS_ADDR_LEN 256
#define MAX_SOCKS_REPLY_LEN 1024

// Commands: CONNECT from the protocols, the two lookups our own extensions.
#define SOCKS_CMD_CONNECT 0x01
#define SOCKS_CMD_RESOLVE 0xF0
#define SOCKS_CMD_RESOLVE_PTR 0xF1
#define SOCKS_COMMAND_IS_CONNECT(c) ((c) == SOCKS_CMD_CONNECT)
#define SOCKS_COMMAND_IS_RESOLVE(c) ((c) == SOCKS_CMD_RESOLVE || (c) == SOCKS_CMD_RESOLVE_PTR)

// SOCKS 5 methods a client may be given.
#define SOCKS_NO_AUTH 0x00
#define SOCKS_USER_PASS 0x02

// SOCKS 5 reply codes.
enum socks5_reply_status_t {
  SOCKS5_SUCCEEDED = 0x00,
  SOCKS5_GENERAL_ERROR = 0x01,
  SOCKS5_NOT_ALLOWED = 0x02,
  SOCKS5_NET_UNREACHABLE = 0x03,
  SOCKS5_HOST_UNREACHABLE = 0x04,
  SOCKS5_CONNECTION_REFUSED = 0x05,
  SOCKS5_TTL_EXPIRED = 0x06,
  SOCKS5_COMMAND_NOT_SUPPORTED = 0x07,
  SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED = 0x08,
};

struct socks_request_t {
  uint8_t socks_version;  // 4 or 5 once known; 5 only after the method choice
  uint8_t auth_type;      // the SOCKS 5 method chosen
  uint8_t command;
  uint8_t listener_type;  // the connection type of the accepting listener
  size_t replylen;        // bytes of `reply` still to be sent
  char reply[MAX_SOCKS_REPLY_LEN];
  char address[MAX_SOCKS_ADDR_LEN];
  uint16_t port;
  unsigned has_finished : 1;  // the final reply went out, or none may
  unsigned got_auth : 1;      // the client gave a user name or password
  unsigned socks_prefer_no_auth : 1;  // the listener's PreferSOCKSNoAuth
  size_t usernamelen;
  uint8_t passwordlen;
  char *username;  // secret; wiped before release
  char *password;  // secret; wiped before release
  uint8_t socks5_atyp;
};

// A new zeroed request; the caller owns it.
[[nodiscard]] socks_request_t *socks_request_new(void);
// Wipes the credentials and the record, then frees it; accepts null.
void socks_request_free_(socks_request_t *req);
#define socks_request_free(r) FREE_AND_NULL(socks_request_free_, (r))

#include "lib/malloc/malloc.h"
