// CREATE, CREATE_FAST and CREATE2 cells as a peer sends them.
#include "extension_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  cell_t cell;
  if (!fuzz_input_cell(data, size, &cell))
    return 0;
  create_cell_t parsed;
  if (create_cell_parse(&parsed, &cell) < 0)
    return 0;
  // What was received is also what this relay may write.
  cell_t out;
  zub_require(create_cell_format(&out, &parsed) == 0);
  zub_require(out.command == cell.command);
  create_cell_t back;
  zub_require(create_cell_parse(&back, &out) == 0);
  zub_require(same_create(parsed, back));
  return 0;
}
