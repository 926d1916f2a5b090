#include "lib/term/getpass.h"

#include <bsd/readpassphrase.h>

#include <climits>
#include <cstring>

#include "lib/log/util_bug.h"

ssize_t zub_getpass(const char *prompt, char *output, size_t buflen)
{
  zub_require(buflen >= 1);
  zub_require(buflen <= SSIZE_MAX);
  // No flags: the library's defaults, which turn echo off while typing.
  if (!readpassphrase(prompt, output, buflen, 0))
    return -1;
  return ssize_t(strlen(output));
}
