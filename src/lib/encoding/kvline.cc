#include "lib/encoding/kvline.h"

#include <cstring>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"

int string_is_key_value(int severity, const char *string)
{
  zub_require(string);
  const char *equal_sign = strchr(string, '=');
  if (strlen(string) < 2) {
    log_fn(severity, LD_GENERAL, "'%s' is too short to be a k=v value.", escaped(string));
    return 0;
  }
  if (!equal_sign) {
    log_fn(severity, LD_GENERAL, "'%s' is not a k=v value.", escaped(string));
    return 0;
  }
  if (equal_sign == string) {
    log_fn(severity, LD_GENERAL, "'%s' is not a valid k=v value.", escaped(string));
    return 0;
  }
  return 1;
}
