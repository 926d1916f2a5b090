#pragma once
// One parsed Bridge line: made by the configuration's parser, kept by the
// bridge list.

#include <cstdint>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct smartlist_t;

// Owned by the caller; freed with bridge_line_free().
struct bridge_line_t {
  zub_addr_t addr;
  uint16_t port;         // 443 when the line gives none
  char *transport_name;  // null for a plain bridge
  char digest[DIGEST_LEN];  // all zero when the line gives no fingerprint
  smartlist_t *socks_args;  // "k=v" strings, or null
};

void bridge_line_free_(bridge_line_t *bridge_line);
#define bridge_line_free(b) FREE_AND_NULL(bridge_line_free_, (b))
