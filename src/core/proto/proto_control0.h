#pragma once
// Recognises the obsolete binary control protocol on a control port.

struct buf_t;

// 1 when the buffer holds at least a 4-byte header whose big-endian type
// field (offset 2) is at most 20; nothing is removed.
int peek_buf_has_control0_command(buf_t *buf);
