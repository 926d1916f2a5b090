/*
 * Answers each role question from the option set passed in, from one process-wide flag, or from
 * the hook table, which stands in for the owners of ports, hibernation and the consensus. The
 * tests build on one another: the public relay and directory tests start from server_mode, so a
 * change there reaches both. The network switches read the current options, not a candidate set.
 */
#include "feature/relay/routermode.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"

namespace {

routermode_hooks_t hooks;
// Set by the descriptor publisher.
int server_is_advertised = 0;

// The least bandwidth with which a relay without a DirPort still serves
// directory information.
constexpr uint64_t MIN_BW_TO_ADVERTISE_DIRSERVER = 51200;

}  // namespace

int router_has_bandwidth_to_be_dirserver(const or_options_t *options)
{
  // A RelayBandwidthRate of 0 means unset and does not lower the result. A BandwidthRate of 100000
  // with a RelayBandwidthRate of 40000 fails, as 40000 is below 51200.
  return options->BandwidthRate >= MIN_BW_TO_ADVERTISE_DIRSERVER &&
         (options->RelayBandwidthRate == 0 ||
          options->RelayBandwidthRate >= MIN_BW_TO_ADVERTISE_DIRSERVER);
}

routermode_hooks_t *routermode_hooks(void)
{
  return &hooks;
}

void routermode_hooks_reset(void)
{
  hooks = routermode_hooks_t{};
}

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

int advertised_server_mode(void)
{
  return server_is_advertised;
}

void set_server_advertised(int s)
{
  server_is_advertised = s ? 1 : 0;
}

int dir_server_mode(const or_options_t *options)
{
  if (!options->DirCache)
    return 0;
  return options->DirPort_set || (server_mode(options) && router_has_bandwidth_to_be_dirserver(options));
}

int proxy_mode(const or_options_t *options)
{
  (void)options;
  return hooks.client_proxy_port_configured() ? 1 : 0;
}

int net_is_disabled(void)
{
  return get_options()->DisableNetwork || hooks.we_are_hibernating();
}

int net_is_completely_disabled(void)
{
  return get_options()->DisableNetwork || hooks.we_are_fully_hibernating();
}

int should_refuse_unknown_exits(const or_options_t *options)
{
  // The value -1 stands for "auto"; only then is the consensus asked, with refusal as the default.
  if (options->RefuseUnknownExits != -1)
    return options->RefuseUnknownExits;
  return hooks.consensus_param("refuseunknownexits", 1, 0, 1) != 0;
}

int should_record_bridge_info(const or_options_t *options)
{
  return options->BridgeRelay && options->BridgeRecordUsageByCountry;
}
