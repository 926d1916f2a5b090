// EXTEND and EXTEND2 bodies as they arrive in relay cells. Ed25519
// identities are sent, so only the IPv6 address (never written) may be lost
// on the way back.
#include "app/config/options.h"
#include "extension_cells.h"
#include "lib/net/address.h"

namespace {

bool same_addr_port(const zub_addr_port_t &a, const zub_addr_port_t &b)
{
  return a.port == b.port && zub_addr_compare(&a.addr, &b.addr, CMP_EXACT) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    get_options_mutable()->ExtendByEd25519ID = 1;
    return true;
  }();
  (void)ready;
  if (size < 1)
    return 0;
  extend_cell_t parsed;
  if (extend_cell_parse(&parsed, data[0], data + 1, size - 1) < 0)
    return 0;
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t body[RELAY_PAYLOAD_SIZE];
  zub_require(extend_cell_format(&command, &len, body, &parsed) == 0);
  zub_require(command == data[0]);
  zub_require(len <= sizeof(body));
  extend_cell_t back;
  zub_require(extend_cell_parse(&back, command, body, len) == 0);
  zub_require(back.cell_type == parsed.cell_type);
  zub_require(same_addr_port(back.orport_ipv4, parsed.orport_ipv4));
  zub_require(zub_addr_family(&back.orport_ipv6.addr) == AF_UNSPEC);
  zub_require(memcmp(back.node_id, parsed.node_id, sizeof(back.node_id)) == 0);
  zub_require(memcmp(&back.ed_pubkey, &parsed.ed_pubkey, sizeof(back.ed_pubkey)) == 0);
  zub_require(same_create(back.create_cell, parsed.create_cell));
  return 0;
}
