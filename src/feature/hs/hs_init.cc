#include "feature/hs/hs_init.h"

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_service.h"

void hs_init(void)
{
  hs_circuitmap_init();
  hs_service_init();
  hs_cache_init();
}

void hs_free_all(void)
{
  hs_circuitmap_free_all();
  hs_service_free_all();
  hs_cache_free_all();
  hs_client_free_all();
}
