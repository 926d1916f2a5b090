// Onion-service relay cells as clients and services send them to a relay:
// ESTABLISH_INTRO, INTRODUCE1, ESTABLISH_RENDEZVOUS, RENDEZVOUS1 and the
// commands a relay drops, through the dispatcher on four circuits that end
// here (so keys registered by one are found by another, and rendezvous
// join). What the handlers send goes to a recorder. No input may end more
// than circuits, and every circuit must stay consistent after every cell.
//
// Input: steps of a circuit byte (low two bits), a command byte (32 plus
// its value modulo 9), a body length (2 bytes, big-endian, at most 498)
// and the body.
#include <cstdint>
#include <cstring>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/relay.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_dispatch.h"
#include "lib/smartlist_core/smartlist_core.h"

#include "../quiet_start.h"
#include "hs_fuzz_keys.h"

namespace {

void start_once()
{
  fuzz_quiet_start();
  (void)hs_fuzz_keys();
  hs_circuitmap_init();
  relay_hooks()->send_recorder = [](streamid_t, circuit_t *, uint8_t, const char *, size_t,
                                    crypt_path_t *) {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (start_once(), true);
  (void)started;
  or_circuit_t *circs[4];
  for (or_circuit_t *&c : circs) {
    c = or_circuit_new(0, nullptr);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
  }
  size_t off = 0;
  while (off + 4 <= size) {
    or_circuit_t *circ = circs[data[off] & 3];
    const uint8_t command = uint8_t(RELAY_COMMAND_ESTABLISH_INTRO + data[off + 1] % 9);
    size_t len = size_t(data[off + 2]) << 8 | data[off + 3];
    off += 4;
    if (len > RELAY_PAYLOAD_SIZE)
      len = RELAY_PAYLOAD_SIZE;
    if (len > size - off)
      len = size - off;
    // A marked circuit's cells are dropped before they reach the handlers.
    if (!circ->base_.marked_for_close)
      rend_process_relay_cell(&circ->base_, nullptr, command, len, data + off);
    off += len;
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, assert_circuit_ok(c));
  }
  while (smartlist_len(circuit_get_global_list()) > 0)
    circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
  smartlist_clear(circuit_get_pending_close_list());
  return 0;
}
