#include "feature/hs/hs_dispatch.h"

#include "core/or/circuit.h"
#include "core/or/circuituse.h"
#include "core/or/relay.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/rendmid.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {

using or_handler_t = int (*)(or_circuit_t *, const uint8_t *, size_t);
using origin_handler_t = int (*)(origin_circuit_t *, const uint8_t *, size_t);

// Each command's handler on a circuit ending here and on one of ours; null
// where the command has no business.
struct rend_cell_route_t {
  or_handler_t on_or;
  origin_handler_t on_origin;
};

rend_cell_route_t route_of(uint8_t command)
{
  switch (command) {
  case RELAY_COMMAND_ESTABLISH_INTRO:
    return {hs_intro_received_establish_intro, nullptr};
  case RELAY_COMMAND_ESTABLISH_RENDEZVOUS:
    return {rend_mid_establish_rendezvous, nullptr};
  case RELAY_COMMAND_INTRODUCE1:
    return {hs_intro_received_introduce1, nullptr};
  case RELAY_COMMAND_INTRODUCE2:
    return {nullptr, hs_service_receive_introduce2};
  case RELAY_COMMAND_RENDEZVOUS1:
    return {rend_mid_rendezvous, nullptr};
  case RELAY_COMMAND_RENDEZVOUS2:
    return {nullptr, hs_client_receive_rendezvous2};
  case RELAY_COMMAND_INTRO_ESTABLISHED:
    return {nullptr, hs_service_receive_intro_established};
  case RELAY_COMMAND_RENDEZVOUS_ESTABLISHED:
    return {nullptr, hs_client_receive_rendezvous_acked};
  case RELAY_COMMAND_INTRODUCE_ACK:
    return {nullptr, hs_client_receive_introduce_ack};
  default:
    return {nullptr, nullptr};
  }
}

}  // namespace

void rend_process_relay_cell(circuit_t *circ, crypt_path_t *layer_hint, uint8_t command,
                             size_t length, const uint8_t *payload)
{
  zub_require(circ);
  zub_require(payload || !length);
  const rend_cell_route_t route = route_of(command);
  if (!route.on_or && !route.on_origin)
    zub_unreachable_once();

  int origin_from_last_hop = 0;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
    // Onion-service cells come from the end of the circuit only.
    if (!layer_hint || layer_hint != origin->cpath->prev)
      log_fn(get_protocol_warning_severity_level(), LD_APP,
             "Relay cell (rend purpose %d) from wrong hop on origin circ", int(command));
    else
      origin_from_last_hop = 1;
  }

  if (origin_from_last_hop && route.on_origin) {
    origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
    if (route.on_origin(origin, payload, length) == 0)
      circuit_read_valid_data(origin, uint16_t(length));
    return;
  }
  if (!CIRCUIT_IS_ORIGIN(circ) && route.on_or) {
    (void)route.on_or(TO_OR_CIRCUIT(circ), payload, length);
    return;
  }
  log_info(LD_PROTOCOL, "Dropping cell (type %d) for wrong circuit type.", int(command));
}
