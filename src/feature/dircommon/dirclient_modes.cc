#include "feature/dircommon/dirclient_modes.h"

#include "app/config/or_options_st.h"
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

int directory_caches_dir_info(const or_options_t *options)
{
  return options->BridgeRelay || dir_server_mode(options);
}

int directory_caches_unknown_auth_certs(const or_options_t *options)
{
  return dir_server_mode(options) || options->BridgeRelay;
}

int directory_fetches_from_authorities(const or_options_t *options)
{
  if (options->FetchDirInfoEarly)
    return 1;
  if (options->BridgeRelay)
    return 0;
  // A relay that serves directory data keeps itself current from the source.
  return server_mode(options) && dir_server_mode(options);
}

int directory_fetches_dir_info_early(const or_options_t *options)
{
  return directory_fetches_from_authorities(options);
}

int directory_fetches_dir_info_later(const or_options_t *options)
{
  return options->UseBridges != 0;
}

int directory_permits_begindir_requests(const or_options_t *options)
{
  return options->BridgeRelay != 0 || dir_server_mode(options);
}
