#pragma once
// The virtual-port mappings of onion services, both generations: which
// local target a stream to a service's port goes to. A mapping is one
// allocation, its unix-socket path stored after the record.

#include <cstdint>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct rend_service_port_config_t {
  uint16_t virtual_port;
  unsigned is_unix_addr : 1;
  uint16_t real_port;
  zub_addr_t real_addr;
  // The socket path for a unix target, else empty; never null.
  char *unix_addr;
};

// Parses "VIRTPORT [TARGET]", its fields split at `sep` (" " for
// configuration lines, "," for the controller). A new mapping the caller
// frees, or null with a new message in *err_msg_out when given (logged as
// a warning otherwise).
[[nodiscard]] rend_service_port_config_t *rend_service_parse_port_config(const char *string,
                                                                         const char *sep,
                                                                         char **err_msg_out);
void rend_service_port_config_free_(rend_service_port_config_t *p);
#define rend_service_port_config_free(p) FREE_AND_NULL(rend_service_port_config_free_, (p))
