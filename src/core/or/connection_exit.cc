// Requests for new streams at this end of a circuit. Until exit streams,
// tunnelled directory requests and the exit resolver are built, each is
// refused with the END a relay that offers none of them gives.
#include "core/or/connection_edge.h"

#include "core/or/circuit.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

int refuse_stream(const cell_t *cell, circuit_t *circ, uint8_t reason)
{
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  // An onion service's circuit answers at its last hop.
  crypt_path_t *hop = CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->cpath->prev : nullptr;
  log_info(LD_EDGE, "Refusing %s for stream %d: %s.", relay_command_to_string(rh.command),
           rh.stream_id, stream_end_reason_to_string(reason));
  relay_send_end_cell_from_edge(rh.stream_id, circ, reason, hop);
  return 0;
}

}  // namespace

int connection_exit_begin_conn(cell_t *cell, circuit_t *circ)
{
  zub_require(cell);
  zub_require(circ);
  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  if (rh.length > RELAY_PAYLOAD_SIZE)
    return -1;
  if (CIRCUIT_IS_ORIGIN(circ))
    return refuse_stream(cell, circ, END_STREAM_REASON_DONE);
  return refuse_stream(cell, circ,
                       rh.command == RELAY_COMMAND_BEGIN_DIR ? END_STREAM_REASON_NOTDIRECTORY
                                                             : END_STREAM_REASON_EXITPOLICY);
}

int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ)
{
  zub_require(cell);
  zub_require(circ);
  return refuse_stream(cell, &circ->base_, END_STREAM_REASON_EXITPOLICY);
}
