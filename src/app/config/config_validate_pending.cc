#include "app/config/config_validate_pending.h"

#include "lib/malloc/malloc.h"

int hs_config_service_all(const or_options_t *options, int validate_only)
{
  (void)options;
  (void)validate_only;
  return 0;
}

int hs_config_client_auth_all(const or_options_t *options, int validate_only)
{
  (void)options;
  (void)validate_only;
  return 0;
}

char *format_recommended_version_list(const config_line_t *lines, int warn)
{
  (void)lines;
  (void)warn;
  return zub_strdup("");
}
