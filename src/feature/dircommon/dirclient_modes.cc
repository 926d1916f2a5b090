/*
 * Decides the process's directory roles from the options passed in, the router mode tests and the
 * answers of hooks kept in one table. No answer is stored, so each can change from one call to the
 * next. The predicates build on one another: the idle test rules out caches, and the early-fetch
 * test is the authority test itself. The hooks are called with no fallback, so the table has to be
 * filled first.
 */
#include "feature/dircommon/dirclient_modes.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"

namespace {

dirclient_modes_hooks_t hooks;

// An exit that refuses unknown relays must know every relay, so it keeps
// the directory current.
bool exits_refusing_unknown(const or_options_t *options)
{
  // Without a descriptor the hook gives -1, which counts as true here, so such a relay does not
  // yet pass for an exit.
  return !hooks.router_my_exit_policy_is_reject_star() && should_refuse_unknown_exits(options);
}

}  // namespace

dirclient_modes_hooks_t *dirclient_modes_hooks(void)
{
  return &hooks;
}

void dirclient_modes_hooks_reset(void)
{
  hooks = dirclient_modes_hooks_t{};
}

int directory_must_use_begindir(const or_options_t *options)
{
  return !public_server_mode(options);
}

int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now)
{
  return !directory_caches_dir_info(options) && !options->FetchUselessDescriptors &&
         hooks.rep_hist_circbuilding_dormant(now);
}

int directory_caches_dir_info(const or_options_t *options)
{
  if (options->BridgeRelay || dir_server_mode(options))
    return 1;
  if (!server_mode(options) || !advertised_server_mode())
    return 0;
  return exits_refusing_unknown(options);
}

int directory_caches_unknown_auth_certs(const or_options_t *options)
{
  return dir_server_mode(options) || options->BridgeRelay;
}

int directory_fetches_from_authorities(const or_options_t *options)
{
  if (options->FetchDirInfoEarly)
    return 1;
  if (options->BridgeRelay == 1)
    return 0;
  // Only the hook's result matters; the address itself is not used.
  uint32_t addr = 0;
  // A relay that does not know its own address asks an authority.
  if (server_mode(options) && hooks.router_pick_published_address(options, &addr) < 0)
    return 1;
  const bool refuse_unknown = exits_refusing_unknown(options);
  if (!dir_server_mode(options) && !refuse_unknown)
    return 0;
  if (!server_mode(options) || !advertised_server_mode())
    return 0;
  const int tunnelled = hooks.router_my_descriptor_supports_tunnelled_dir_requests();
  // This has to precede the return below, where -1 would count as true.
  if (tunnelled < 0)  // no descriptor of our own yet
    return 0;
  return refuse_unknown || tunnelled;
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
