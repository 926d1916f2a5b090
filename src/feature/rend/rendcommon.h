#pragma once
// What the connection layer calls of previous-generation onion services.

#include <cstdint>

#define REND_SERVICE_ID_LEN_BASE32 16
#define REND_COOKIE_LEN 20

struct origin_circuit_t;

// Request data of a previous-generation onion service.
struct rend_data_t {
  uint32_t version;
  char onion_address[REND_SERVICE_ID_LEN_BASE32 + 1];
  // The rendezvous cookie a client's circuit waits under.
  uint8_t rend_cookie[REND_COOKIE_LEN];
  // The digest of the service's key, for a service's circuits.
  uint8_t rend_pk_digest[20];
  // Streams a service attached to its rendezvous circuit.
  int nr_streams;
};

void rend_data_free_(rend_data_t *data);
#define rend_data_free(d) FREE_AND_NULL(rend_data_free_, (d))
const char *rend_data_get_address(const rend_data_t *rend_data);
// A copy of the request data, for a circuit launched for a stream.
[[nodiscard]] rend_data_t *rend_data_dup(const rend_data_t *data);
// 0 when the two onion addresses are equal.
int rend_cmp_service_ids(const char *one, const char *two);
// 1 when the circuit's request data names the service key whose 20-byte
// digest is given, else 0.
int rend_circuit_pk_digest_eq(const origin_circuit_t *ocirc, const uint8_t *digest);

// Whether `query` is a previous-generation service ID: 16 base32
// characters.
int rend_valid_v2_service_id(const char *query);
// Whether `query` is a previous-generation descriptor ID: 32 base32
// characters.
#define REND_DESC_ID_V2_LEN_BASE32 32
int rend_valid_descriptor_id(const char *query);

#include "lib/malloc/malloc.h"
