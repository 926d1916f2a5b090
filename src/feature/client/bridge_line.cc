#include "feature/client/bridge_line.h"

#include "lib/container/smartlist.h"

void bridge_line_free_(bridge_line_t *bridge_line)
{
  if (!bridge_line)
    return;
  smartlist_free_strings(bridge_line->socks_args);
  zub_free(bridge_line->transport_name);
  zub_free(bridge_line);
}
