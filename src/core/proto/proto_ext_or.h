#pragma once
// Extended-OR commands out of an extended OR port's input buffer.

struct buf_t;
struct ext_or_cmd_t;

// 1 with one whole command removed from the buffer into *out (owned by the
// caller); 0 when the command is not complete, with nothing removed.
int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out);
