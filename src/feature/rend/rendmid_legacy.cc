#include "feature/rend/rendmid_legacy.h"

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/reasons.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"

namespace {

// Until the previous generation's introduction point is built, its cells
// are a protocol this relay does not speak.
int refuse(or_circuit_t *circ, const char *cell)
{
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Rejecting a version-2 %s cell on circuit %u: this relay does not serve version-2 "
         "onion services.",
         cell, unsigned(circ->p_circ_id));
  if (!circ->base_.marked_for_close)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
  return -1;
}

}  // namespace

int rend_mid_establish_intro_legacy(or_circuit_t *circ, const uint8_t *, size_t)
{
  return refuse(circ, "ESTABLISH_INTRO");
}

int rend_mid_introduce_legacy(or_circuit_t *circ, const uint8_t *, size_t)
{
  return refuse(circ, "INTRODUCE1");
}
