#include "core/proto/proto_control0.h"

#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"

int peek_buf_has_control0_command(buf_t *buf)
{
  if (buf_datalen(buf) < 4)
    return 0;
  uint8_t hdr[4];
  buf_peek(buf, hdr, sizeof(hdr));
  return get_uint16_be(hdr + 2) <= 20;
}
