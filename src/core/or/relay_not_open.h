#pragma once
// Relay cells for streams that are not open yet: at a client, the exit's
// CONNECTED, RESOLVED or END answer to a stream's request; at an exit, an
// END for a stream still resolving or connecting. The bodies of those
// answers are parsed here.

#include <cstdint>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct cell_t;
struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;
struct entry_connection_t;
struct origin_circuit_t;
struct relay_header_t;
struct smartlist_t;

// One answer of a RESOLVED cell: an address, or a host name (then `addr`
// is unspecified), with its TTL.
struct address_ttl_t {
  zub_addr_t addr;
  char *hostname;  // owned, or null
  int ttl;
};
// Frees the host name and the record; null is ignored.
void address_ttl_free_(address_ttl_t *addr);
#define address_ttl_free(a) FREE_AND_NULL(address_ttl_free_, (a))

// Reads a CONNECTED body: *addr_out is unspecified when the body names no
// address, *ttl_out is -1 when it gives no usable TTL. 0, or -1 for a
// malformed body.
[[nodiscard]] int connected_cell_parse(const relay_header_t *rh, const cell_t *cell,
                                       zub_addr_t *addr_out, int *ttl_out);
// Reads a RESOLVED body: every address and host name is appended to
// `addresses_out` (address_ttl_t, the caller owns them); *errcode_out is
// the last error type given when no answer was usable, else 0. 0, or -1
// for a malformed body (nothing appended).
[[nodiscard]] int resolved_cell_parse(const cell_t *cell, const relay_header_t *rh,
                                      smartlist_t *addresses_out, int *errcode_out);
// Reads the refused address an EXITPOLICY END may carry after its reason
// byte (`body` is the whole END body): *addr_out is unspecified unless the
// body has one of the four lengths that carry an address, and *ttl_out -1
// without a TTL.
void end_cell_parse_refused_address(const uint8_t *body, size_t body_len, zub_addr_t *addr_out,
                                    int *ttl_out);

// Whether a stream the exit ended for `reason` may be tried at another.
int edge_reason_is_retriable(int reason);

// The exit's answer to a client stream's RESOLVE: picks the answer the
// stream can use and replies to its application.
void connection_ap_handshake_socks_got_resolved_cell(entry_connection_t *conn, int error_code,
                                                     smartlist_t *results);
// Writes `new_addr` in text form as the stream's destination and tells the
// controller the exit gave it.
void remap_event_helper(entry_connection_t *conn, const zub_addr_t *new_addr);
