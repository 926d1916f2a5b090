#include "app/config/config_validate_pending.h"

#include "lib/malloc/malloc.h"

char *format_recommended_version_list(const config_line_t *lines, int warn)
{
  (void)lines;
  (void)warn;
  return zub_strdup("");
}
