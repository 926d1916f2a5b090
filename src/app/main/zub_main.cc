#include "app/main/zub_main.h"

#include <cstdio>

#include "feature/api/zub_api.h"

int zub_main(int argc, char *argv[])
{
  zub_main_configuration_t *cfg = zub_main_configuration_new();
  if (!cfg) {
    puts("INTERNAL ERROR: Allocation failure. Cannot proceed");
    return 1;
  }
  if (zub_main_configuration_set_command_line(cfg, argc, argv) < 0) {
    zub_main_configuration_free(cfg);
    return -1;
  }
  const int r = zub_run_main(cfg);
  zub_main_configuration_free(cfg);
  return r;
}
