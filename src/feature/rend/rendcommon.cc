#include "feature/rend/rendcommon.h"

#include <cstring>

#include <strings.h>

#include "core/or/circuit.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"

void rend_data_free_(rend_data_t *data)
{
  zub_free(data);
}

rend_data_t *rend_data_dup(const rend_data_t *data)
{
  zub_require(data);
  return static_cast<rend_data_t *>(zub_memdup(data, sizeof(*data)));
}

const char *rend_data_get_address(const rend_data_t *rend_data)
{
  zub_require(rend_data);
  return rend_data->onion_address;
}

namespace {
constexpr char BASE32_LOWER[] = "abcdefghijklmnopqrstuvwxyz234567";
}  // namespace

int rend_valid_v2_service_id(const char *query)
{
  return query && strlen(query) == REND_SERVICE_ID_LEN_BASE32 &&
         strspn(query, BASE32_LOWER) == REND_SERVICE_ID_LEN_BASE32;
}

int rend_valid_descriptor_id(const char *query)
{
  return query && strlen(query) == REND_DESC_ID_V2_LEN_BASE32 &&
         strspn(query, BASE32_LOWER) == REND_DESC_ID_V2_LEN_BASE32;
}

int rend_cmp_service_ids(const char *one, const char *two)
{
  return strcasecmp(one, two);
}

int rend_circuit_pk_digest_eq(const origin_circuit_t *ocirc, const uint8_t *digest)
{
  zub_require(ocirc);
  zub_require(digest);
  const rend_data_t *rend_data = ocirc->rend_data;
  return rend_data && zub_memeq(rend_data->rend_pk_digest, digest, sizeof(rend_data->rend_pk_digest));
}
