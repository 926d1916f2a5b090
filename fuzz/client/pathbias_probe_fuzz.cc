// A relay cell arriving on a probing circuit, as the cell reception hands
// it to path bias: first checked as the probe's answer, else counted as
// valid data where a half-closed stream may still take it. Whatever the
// cell, the circuit's path state stays one of the known ones and the
// delivered-byte counter never counts more than a cell's body.
//
// Input: the probe's stream ID (2 bytes, big-endian), its address (3
// bytes), then the relay payload (header and body) of the cell, cut or
// padded with zeros to a cell's payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/cell.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/client/circpathbias.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

namespace {

// Half-closed streams 1 to 4, each still owed one of everything.
void add_half_streams(origin_circuit_t *circ)
{
  circ->half_streams = smartlist_new();
  for (streamid_t id = 1; id <= 4; ++id) {
    auto *half = zub_new_zero<half_edge_t>();
    half->stream_id = id;
    half->sendmes_pending = 1;
    half->data_pending = 1;
    half->connected_pending = 1;
    smartlist_add(circ->half_streams, half);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (fuzz_quiet_start(), get_options_mutable()->UseEntryGuards = 1,
                               true);
  (void)started;
  if (size < 5)
    return 0;

  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_PATH_BIAS_TESTING;
  circ->base_.state = CIRCUIT_STATE_OPEN;
  circ->build_state = zub_new_zero<cpath_build_state_t>();
  circ->build_state->desired_path_len = 3;
  extend_info_t ei;
  memset(&ei, 0, sizeof(ei));
  for (int i = 0; i < 3; ++i) {
    ei.identity_digest[0] = uint8_t(i + 1);
    onion_append_hop(&circ->cpath, &ei);
    crypt_path_t *hop = circ->cpath->prev;
    const char material[CPATH_KEY_MATERIAL_LEN] = {};
    if (relay_crypto_init(&hop->crypto, material, sizeof(material), 0, 0) < 0)
      abort();
    hop->state = CPATH_STATE_OPEN;
  }
  circ->has_opened = 1;
  circ->path_state = PATH_STATE_USE_ATTEMPTED;
  circ->pathbias_probe_id = streamid_t((data[0] << 8) | data[1]);
  circ->pathbias_probe_nonce = (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 8) | data[4];
  add_half_streams(circ);

  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  const size_t n = size - 5 < CELL_PAYLOAD_SIZE ? size - 5 : CELL_PAYLOAD_SIZE;
  memcpy(cell.payload, data + 5, n);

  if (pathbias_check_probe_response(&circ->base_, &cell) == -1)
    pathbias_count_valid_cells(&circ->base_, &cell);
  if (circ->path_state > PATH_STATE_ALREADY_COUNTED || circ->n_delivered_read_circ_bw > RELAY_PAYLOAD_SIZE)
    abort();

  circuit_free_all();
  return 0;
}
