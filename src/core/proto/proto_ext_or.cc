#include "core/proto/proto_ext_or.h"

#include "feature/relay/ext_orport.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"

constexpr size_t EXT_OR_CMD_HEADER_SIZE = 4;

int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out)
{
  if (buf_datalen(buf) < EXT_OR_CMD_HEADER_SIZE)
    return 0;
  uint8_t hdr[EXT_OR_CMD_HEADER_SIZE];
  buf_peek(buf, hdr, sizeof(hdr));
  const uint16_t len = get_uint16_be(hdr + 2);
  if (buf_datalen(buf) < EXT_OR_CMD_HEADER_SIZE + len)
    return 0;
  ext_or_cmd_t *cmd = ext_or_cmd_new(len);
  cmd->cmd = get_uint16_be(hdr);
  buf_drain(buf, EXT_OR_CMD_HEADER_SIZE);
  buf_get_bytes(buf, cmd->body, len);
  *out = cmd;
  return 1;
}
