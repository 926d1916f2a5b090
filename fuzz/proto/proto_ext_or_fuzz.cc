// Extended-OR commands, read repeatedly: each returned command consumes
// exactly its header and body; a 0 leaves the rest as it was.
#include "core/proto/proto_ext_or.h"
#include "feature/relay/ext_orport.h"
#include "fuzz_buf.h"

using namespace fuzz_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const size_t split = data[0];
  ++data, --size;
  buf_t *buf = buf_with_split(data, size, split);
  size_t consumed = 0;
  for (;;) {
    ext_or_cmd_t *cmd = nullptr;
    if (fetch_ext_or_command_from_buf(buf, &cmd) != 1) {
      check(!cmd);
      break;
    }
    check(cmd && memcmp(cmd->body, data + consumed + 4, cmd->len) == 0);
    consumed += 4 + cmd->len;
    ext_or_cmd_free(cmd);
    check_rest(buf, data, size, consumed);
  }
  check_rest(buf, data, size, consumed);
  buf_free(buf);
  return 0;
}
