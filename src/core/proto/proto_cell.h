#pragma once
// Variable-length cells out of an OR connection's input buffer.

struct buf_t;
struct var_cell_t;

// 1 when the buffer starts with the header of a variable-length cell on link
// protocol `linkproto`: *out is then the cell (owned by the caller, removed
// from the buffer) or null while the cell is incomplete. 0 when the buffer
// holds a fixed-size cell or too few bytes for a header; *out is null.
int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int linkproto);
