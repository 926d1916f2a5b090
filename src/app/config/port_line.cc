/*
 * Splits the leading address word off a port value, telling apart a plain word, a "unix:" path and
 * a quoted "unix:" path.
 */
#include "app/config/port_line.h"

#include <cctype>
#include <cstring>

#include "lib/encoding/cstring.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

int port_cfg_line_extract_addrport(const char *line, char **addrport_out, int *is_unix_out,
                                   const char **rest_out)
{
  zub_require(line && addrport_out && is_unix_out && rest_out);
  while (*line && isspace(static_cast<unsigned char>(*line)))
    ++line;
  const char *end;
  if (!strcmpstart(line, "unix:\"")) {
    size_t sz = 0;
    char *path = nullptr;
    // Starts at the opening quote, 5 characters in. A decoded length that differs from strlen
    // means a NUL inside the path, which would cut it short, so the line is refused.
    end = unescape_string(line + 5, &path, &sz);
    if (!end || strlen(path) != sz) {
      zub_free(path);
      return -1;
    }
    *addrport_out = path;
    *is_unix_out = 1;
  } else {
    int is_unix = !strcmpstart(line, "unix:");
    if (is_unix)
      line += 5;
    end = line;
    while (*end && !isspace(static_cast<unsigned char>(*end)))
      ++end;
    *addrport_out = zub_strndup(line, static_cast<size_t>(end - line));
    *is_unix_out = is_unix;
  }
  while (*end && isspace(static_cast<unsigned char>(*end)))
    ++end;
  *rest_out = end;
  return 0;
}
