#include <cstring>

#include "feature/relay/router.h"
#include "lib/string/compat_ctype.h"

#define MAX_NICKNAME_LEN 19

int is_legal_nickname(const char *s)
{
  const size_t len = strlen(s);
  if (len == 0 || len > MAX_NICKNAME_LEN)
    return 0;
  for (size_t i = 0; i < len; ++i)
    if (!ZUB_ISALNUM(s[i]))
      return 0;
  return 1;
}
