#include "app/config/transport_config.h"

char *get_transport_bindaddr_from_config(const char *transport)
{
  // Transport lines are refused while applying options until server
  // transports exist, so none is ever in force.
  (void)transport;
  return nullptr;
}
