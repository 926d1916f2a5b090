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

int validate_recommended_package_line(const char *line)
{
  (void)line;
  return 1;
}

char *format_recommended_version_list(const config_line_t *lines, int warn)
{
  (void)lines;
  (void)warn;
  return zub_strdup("");
}

int dirserv_read_measured_bandwidths(const char *from_file, smartlist_t *routerstatuses,
                                     smartlist_t *bw_file_headers)
{
  (void)from_file;
  (void)routerstatuses;
  (void)bw_file_headers;
  return 0;
}

int dirserv_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses)
{
  (void)fname;
  (void)vote_routerstatuses;
  return 0;
}

