#include "feature/dircommon/dirclient_modes.h"

#include "feature/relay/routermode.h"

int directory_must_use_begindir(const or_options_t *options)
{
  return !public_server_mode(options);
}

int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now)
{
  (void)options;
  (void)now;
  return 0;
}
