#pragma once
// What a client asked for in its SOCKS (or tunnel) request.

#include <cstddef>
#include <cstdint>

#define MAX_SOCKS_ADDR_LEN 256

struct socks_request_t {
  uint8_t socks_version;
  uint8_t command;
  uint8_t auth_type;
  uint16_t port;
  char address[MAX_SOCKS_ADDR_LEN];
  char *username;  // secret; wiped before release
  size_t usernamelen;
  char *password;  // secret; wiped before release
  size_t passwordlen;
  unsigned has_finished : 1;
  unsigned got_auth : 1;
  unsigned socks_prefer_no_auth : 1;  // the listener's PreferSOCKSNoAuth
  uint8_t listener_type;  // the connection type of the accepting listener
};

// A new zeroed request; the caller owns it.
[[nodiscard]] socks_request_t *socks_request_new(void);
// Wipes the credentials and the record, then frees it; accepts null.
void socks_request_free_(socks_request_t *req);
#define socks_request_free(r) FREE_AND_NULL(socks_request_free_, (r))

#include "lib/malloc/malloc.h"
