#include "feature/hs/hs_init.h"

#include "feature/hs/hs_circuitmap.h"

void hs_init(void)
{
  hs_circuitmap_init();
}

void hs_free_all(void)
{
  hs_circuitmap_free_all();
}
