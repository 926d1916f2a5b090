/*
 * Holds the state of one directory connection on top of the general connection_t, including the
 * spool and compressor that dirserv.cc drains to produce an answer.
 */
#pragma once
// A directory HTTP connection, client or server side.

#include <cstdint>

#include "core/mainloop/connection.h"
#include "lib/crypt_ops/crypto_digest.h"

struct smartlist_t;
struct zub_compress_state_t;
struct rend_data_t;
struct hs_ident_dir_conn_t;
struct circuit_guard_state_t;

struct dir_connection_t {
  connection_t base_;
  char *requested_resource;
  unsigned dirconn_direct : 1;
  uint8_t router_purpose;
  smartlist_t *spool;  // of spooled_resource_t
  // Null when spooled bytes go to the output unchanged.
  zub_compress_state_t *compress_state;
  rend_data_t *rend_data;
  hs_ident_dir_conn_t *hs_ident;
  circuit_guard_state_t *guard_state;
  char identity_digest[DIGEST_LEN];
  uint64_t dirreq_id;
};
