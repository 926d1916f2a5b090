// BEGIN and BEGIN_DIR bodies as an exit reads them: never a crash; a body
// that parses names a port other than 0 and an address without a NUL, and
// one that does not parses to no address.
//
// Input: one byte choosing the command (odd: BEGIN_DIR), then the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/or/connection_exit.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size < 1 || size - 1 > RELAY_PAYLOAD_SIZE)
    return 0;
  cell_t cell = {};
  relay_header_t rh = {};
  rh.command = (data[0] & 1) ? RELAY_COMMAND_BEGIN_DIR : RELAY_COMMAND_BEGIN;
  rh.stream_id = 1;
  rh.length = uint16_t(size - 1);
  relay_header_pack(cell.payload, &rh);
  memcpy(cell.payload + RELAY_HEADER_SIZE, data + 1, size - 1);
  begin_cell_t bcell;
  uint8_t reason = 0;
  if (begin_cell_parse(&cell, &bcell, &reason) == 0) {
    if (rh.command == RELAY_COMMAND_BEGIN && (!bcell.address || bcell.port == 0))
      abort();
    if (rh.command == RELAY_COMMAND_BEGIN_DIR && !bcell.is_begindir)
      abort();
  } else if (bcell.address || reason != END_STREAM_REASON_ZUBPROTOCOL) {
    abort();
  }
  zub_free(bcell.address);
  return 0;
}
