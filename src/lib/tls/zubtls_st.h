#pragma once
// The record behind a TLS connection, visible to the TLS layer and its tests.

#include <cstdint>

typedef struct ssl_st zub_tls_impl_t;

typedef enum {
  ZUB_TLS_ST_HANDSHAKE = 0,
  ZUB_TLS_ST_OPEN = 1,
  ZUB_TLS_ST_GOTCLOSE = 2,
  ZUB_TLS_ST_SENTCLOSE = 3,
  ZUB_TLS_ST_CLOSED = 4,
  ZUB_TLS_ST_RENEGOTIATE = 5,
  ZUB_TLS_ST_BUFFEREVENT = 6,
} zub_tls_state_t;

struct zub_tls_t {
  zub_tls_impl_t *ssl;  // owned
  char *address;  // peer address for log lines, or null
  unsigned state : 3;
};
