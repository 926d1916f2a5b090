// EXTENDED and EXTENDED2 bodies as they arrive in relay cells.
#include "extension_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // data[0] needs at least one byte; an input of exactly one byte goes on to the parser with a
  // body length of 0.
  if (size < 1)
    return 0;
  extended_cell_t parsed;
  if (extended_cell_parse(&parsed, data[0], data + 1, size - 1) < 0)
    return 0;
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t body[RELAY_PAYLOAD_SIZE];
  zub_require(extended_cell_format(&command, &len, body, &parsed) == 0);
  zub_require(command == data[0]);
  // The second parse reads len bytes of body, so the bound has to hold before it.
  zub_require(len <= sizeof(body));
  extended_cell_t back;
  zub_require(extended_cell_parse(&back, command, body, len) == 0);
  zub_require(back.cell_type == parsed.cell_type);
  zub_require(same_created(back.created_cell, parsed.created_cell));
  return 0;
}
