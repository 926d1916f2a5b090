#pragma once
// What the connection layer calls of previous-generation onion services.

#include <cstdint>

#define REND_SERVICE_ID_LEN_BASE32 16

// Request data of a previous-generation onion service.
struct rend_data_t {
  uint32_t version;
  char onion_address[REND_SERVICE_ID_LEN_BASE32 + 1];
};

void rend_data_free_(rend_data_t *data);
#define rend_data_free(d) FREE_AND_NULL(rend_data_free_, (d))
const char *rend_data_get_address(const rend_data_t *rend_data);
// 0 when the two onion addresses are equal.
int rend_cmp_service_ids(const char *one, const char *two);

#include "lib/malloc/malloc.h"
