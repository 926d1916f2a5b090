// The status line of an HTTP response.

#include "feature/dircommon/http_response.h"

#include <cstring>

#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

int parse_http_response(const char *headers, int *code, time_t *date, int *compression,
                        char **reason)
{
  if (reason)
    *reason = nullptr;
  if (date)
    *date = 0;
  if (compression)
    *compression = 0;
  const char *p = headers;
  if (strncmp(p, "HTTP/1.", 7) || (p[7] != '0' && p[7] != '1') || p[8] != ' ') {
    log_warn(LD_HTTP, "Failed to parse header %s", escaped(headers));
    return -1;
  }
  p += 9;
  int n = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
    n = n * 10 + (*p - '0');
  if (digits != 3 || n < 100 || n >= 600 || (*p && *p != ' ' && *p != '\r' && *p != '\n')) {
    log_warn(LD_HTTP, "Failed to parse header %s", escaped(headers));
    return -1;
  }
  *code = n;
  while (*p == ' ')
    ++p;
  const size_t len = strcspn(p, "\r\n");
  if (reason && len)
    *reason = zub_strndup(p, len);
  return 0;
}
