#pragma once
// Shared random values as every node reads them from a consensus.

#include <cstdint>

#include "lib/malloc/malloc.h"

#define SR_SRV_VALUE_LEN 32
// Padded base64 of a value: 44 characters.
#define SR_SRV_VALUE_BASE64_LEN 44

struct sr_srv_t {
  uint64_t num_reveals;
  uint8_t value[SR_SRV_VALUE_LEN];
};

struct smartlist_t;

// From the arguments of a value line (reveal count, 44-character value): a
// new value the caller frees with zub_free, or null.
[[nodiscard]] sr_srv_t *sr_parse_srv(const smartlist_t *args);
