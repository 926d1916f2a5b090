#include "feature/rend/rendcommon.h"

#include <strings.h>

#include "lib/log/util_bug.h"

void rend_data_free_(rend_data_t *data)
{
  zub_free(data);
}

const char *rend_data_get_address(const rend_data_t *rend_data)
{
  zub_require(rend_data);
  return rend_data->onion_address;
}

int rend_cmp_service_ids(const char *one, const char *two)
{
  return strcasecmp(one, two);
}
