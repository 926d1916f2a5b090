#pragma once
// Exit streams: BEGIN, BEGIN_DIR and RESOLVE requests checked against our
// role and exit policy, the stream connected to its destination (or linked
// to our directory service) and answered with CONNECTED or END. Main
// thread only. The requests' entry points are in connection_edge.h.

#include <cstdint>

#include "core/or/cell.h"
#include "lib/log/hook.h"

struct ed25519_public_key_t;
struct edge_connection_t;
struct hs_ident_edge_conn_t;
struct origin_circuit_t;
struct zub_addr_t;

// A parsed BEGIN or BEGIN_DIR body.
struct begin_cell_t {
  char *address;  // owned until handed to the stream
  uint32_t flags;  // BEGIN_FLAG_*
  uint16_t port;
  uint16_t stream_id;
  unsigned is_begindir : 1;
};

// Reads a BEGIN or BEGIN_DIR cell. BEGIN: "address:port", a NUL, and when
// four more bytes follow within the body, the flags in network order. 0,
// or -1 with the END reason for the refusal in *end_reason_out
// (ZUBPROTOCOL for a malformed body, INTERNAL for another command); the
// caller frees bcell->address.
int begin_cell_parse(const cell_t *cell, begin_cell_t *bcell, uint8_t *end_reason_out);

// The policy check and the connect of an exit stream whose address is
// known; on a refusal or failure the stream is ended and freed. Also what
// the exit resolver calls once a lookup has answered.
void connection_exit_connect(edge_connection_t *exitconn);

// What exit streams ask of the layers above them: the exit resolver, and
// our own descriptor's exit policy.
struct rend_data_t;
struct connection_exit_hooks_t {
  // 1 answered (the address is set), 0 waiting, -1 or -2 failed (the
  // stream has been answered and freed).
  zub_hook<int(edge_connection_t *exitconn)> dns_resolve;
  // 0 accepted, 1 refused, -1 without a descriptor.
  zub_hook<int(const zub_addr_t *addr, uint16_t port)> router_compare_to_my_exit_policy;
  // A stream on a service's rendezvous circuit: its identity of the
  // service's key, and its local target (0, -1 refuse it, -2 refuse it and
  // close the circuit).
  zub_hook<hs_ident_edge_conn_t *(const ed25519_public_key_t *identity_pk)> hs_ident_edge_conn_new;
  zub_hook<int(const origin_circuit_t *circ, edge_connection_t *conn)>
      hs_service_set_conn_addr_port;
  // The same for a previous-generation service's circuit, whose query the
  // stream carries a copy of.
  zub_hook<rend_data_t *(const rend_data_t *data)> rend_data_dup;
  zub_hook<int(edge_connection_t *conn, origin_circuit_t *circ)>
      rend_service_set_connection_addr_port;
};
connection_exit_hooks_t *connection_exit_hooks(void);
void connection_exit_hooks_reset(void);
