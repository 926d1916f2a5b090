#include "lib/osinfo/uname.h"

#include <sys/utsname.h>

#include <bsd/string.h>

namespace {
bool uname_result_is_set = false;
char uname_result[256];
}  // namespace

const char *get_uname(void)
{
  if (!uname_result_is_set) {
    struct utsname u;
    if (uname(&u) != -1)
      strlcpy(uname_result, u.sysname, sizeof(uname_result));
    else
      strlcpy(uname_result, "Unknown platform", sizeof(uname_result));
    uname_result_is_set = true;
  }
  return uname_result;
}
