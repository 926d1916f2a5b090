#include "feature/relay/routermode.h"

#include "app/config/or_options_st.h"

int server_mode(const or_options_t *options)
{
  if (options->ClientOnly)
    return 0;
  return options->ORPort_set ? 1 : 0;
}

int public_server_mode(const or_options_t *options)
{
  return server_mode(options) && !options->BridgeRelay;
}

int dir_server_mode(const or_options_t *options)
{
  if (options->DirPort_set)
    return 1;
  return server_mode(options) && options->DirCache;
}

int should_record_bridge_info(const or_options_t *options)
{
  return options->BridgeRelay && options->BridgeRecordUsageByCountry;
}
