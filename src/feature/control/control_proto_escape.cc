// The dot-encoding of the control protocol's data blocks, which events
// carry as well as replies: it sits with the emitters, below the protocol.
#include <cstdint>
#include <cstring>

#include "feature/control/control_proto.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

size_t write_escaped_data(const char *data, size_t len, char **out)
{
  // Every byte may double, and the ending takes five more.
  if (len >= (SIZE_MAX / 2 - 8) / 2) {
    log_warn(LD_BUG, "Input to write_escaped_data was too long");
    *out = zub_strdup(".\r\n");
    return 3;
  }
  char *buf = static_cast<char *>(zub_malloc(len * 2 + 8));
  char *o = buf;
  bool start_of_line = true;
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (i > 0 && data[i - 1] != '\r')
        *o++ = '\r';
      start_of_line = true;
    } else if (c == '.') {
      if (start_of_line)
        *o++ = '.';
      start_of_line = false;
    } else {
      start_of_line = false;
    }
    *o++ = c;
  }
  if (o - buf < 2 || o[-2] != '\r' || o[-1] != '\n') {
    *o++ = '\r';
    *o++ = '\n';
  }
  memcpy(o, ".\r\n", 4);
  o += 3;
  *out = buf;
  return size_t(o - buf);
}

size_t read_escaped_data(const char *data, size_t len, char **out)
{
  char *buf = static_cast<char *>(zub_malloc(len + 1));
  char *o = buf;
  while (len > 0) {
    if (*data == '.') {
      ++data;
      --len;
    }
    const char *lf = static_cast<const char *>(memchr(data, '\n', len));
    if (!lf) {
      memcpy(o, data, len);
      o += len;
      break;
    }
    size_t n = size_t(lf - data);
    const size_t consumed = n + 1;
    if (n > 0 && data[n - 1] == '\r')
      --n;
    memcpy(o, data, n);
    o += n;
    *o++ = '\n';
    data += consumed;
    len -= consumed;
  }
  *o = '\0';
  *out = buf;
  return size_t(o - buf);
}
