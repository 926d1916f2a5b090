// CREATED, CREATED_FAST and CREATED2 cells as a peer sends them.
#include "extension_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  cell_t cell;
  if (!fuzz_input_cell(data, size, &cell))
    return 0;
  created_cell_t parsed;
  // Refusal is a normal outcome; only accepted cells must survive the rewrite.
  if (created_cell_parse(&parsed, &cell) < 0)
    return 0;
  cell_t out;
  zub_require(created_cell_format(&out, &parsed) == 0);
  zub_require(out.command == cell.command);
  created_cell_t back;
  zub_require(created_cell_parse(&back, &out) == 0);
  // Records are compared, not payloads, so input bytes the parser did not keep may differ.
  zub_require(same_created(parsed, back));
  return 0;
}
