#pragma once
// The records behind the TLS contexts and connections, visible to the TLS
// layer and its tests.

#include <cstddef>
#include <cstdint>

#include "lib/tls/zubtls.h"

struct zub_tls_context_t {
  int refcnt;  // the global slot and every connection made from it
  zub_tls_context_impl_t *ctx;
  zub_x509_cert_t *my_link_cert;  // link_key's public half, issued by the identity
  zub_x509_cert_t *my_id_cert;    // self-signed identity certificate
  zub_x509_cert_t *my_auth_cert;  // auth_key's public half, issued by the identity
  crypto_pk_t *link_key;          // RSA-2048
  crypto_pk_t *auth_key;          // RSA-1024
};

constexpr uint32_t ZUB_TLS_MAGIC = 0x71571571u;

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
  uint32_t magic;  // ZUB_TLS_MAGIC while live
  zub_tls_context_t *context;  // holds one reference
  zub_tls_impl_t *ssl;  // owned
  int socket;
  char *address;  // peer address for log lines, or null
  unsigned state : 3;
  unsigned isServer : 1;
  unsigned wasV2Handshake : 1;
  unsigned got_renegotiate : 1;
  int8_t client_cipher_list_type;  // 0 until classified
  // A close or error that a buffer read met after it had moved bytes; the
  // next buffer read reports it.
  int8_t pending_read_result;
  size_t wantwrite_n;  // length a write must repeat, or 0
  unsigned long last_write_count;
  unsigned long last_read_count;
  zub_tls_negotiated_cb negotiated_callback;
  void *callback_arg;
};
