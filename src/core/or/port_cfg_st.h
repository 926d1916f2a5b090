#pragma once
// One configured listener or advertised port.

#include <cstdint>

#include "core/or/entry_port_cfg_st.h"
#include "lib/net/address.h"

struct server_port_cfg_t {
  unsigned no_advertise : 1;
  unsigned no_listen : 1;
  unsigned all_addrs : 1;
  unsigned bind_ipv4_only : 1;
  unsigned bind_ipv6_only : 1;
};

struct port_cfg_t {
  zub_addr_t addr;
  int port;  // 0 for a unix socket; CFG_AUTO_PORT for "any free port"
  uint8_t type;
  unsigned is_unix_addr : 1;
  unsigned is_group_writable : 1;
  unsigned is_world_writable : 1;
  unsigned relax_dirmode_check : 1;
  entry_port_cfg_t entry_cfg;
  server_port_cfg_t server_cfg;
  // The path of a unix socket, stored in the same allocation as the record.
  char *unix_addr;
};

#define ISOLATE_DEST_PORT 0x01
#define ISOLATE_DEST_ADDR 0x02
#define ISOLATE_SOCKS_AUTH 0x04
#define ISOLATE_CLIENT_PROTOCOL 0x08
#define ISOLATE_CLIENT_ADDR 0x10
#define ISOLATE_SESSION_GROUP 0x20
#define ISOLATE_NYM_EPOCH 0x40
// Set by internal requesters: no other stream may share the circuit.
#define ISOLATE_STREAM 0x80
#define ISOLATE_DEFAULT 0x74
