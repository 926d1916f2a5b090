#pragma once
// Onion-service identities of streams and directory connections.

#include <cstdint>

struct hs_ident_edge_conn_t {
  uint8_t identity_pk[32];
  uint16_t orig_virtual_port;
};

struct hs_ident_dir_conn_t {
  uint8_t identity_pk[32];
  uint8_t blinded_pk[32];
};

// The onion-service identity of a circuit.
struct hs_ident_circuit_t;
void hs_ident_circuit_free_(hs_ident_circuit_t *ident);
#define hs_ident_circuit_free(i) FREE_AND_NULL(hs_ident_circuit_free_, (i))

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident);
#define hs_ident_edge_conn_free(i) FREE_AND_NULL(hs_ident_edge_conn_free_, (i))
void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident);
#define hs_ident_dir_conn_free(i) FREE_AND_NULL(hs_ident_dir_conn_free_, (i))

#include "lib/malloc/malloc.h"
