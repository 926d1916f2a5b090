/*
 * Answers role questions from the option flags alone, keeping no state. AuthoritativeDir gates
 * each positive answer, so a V3 or bridge flag set without it counts for nothing.
 */
#include "feature/dirauth/authmode.h"

#include "app/config/or_options_st.h"
#include "lib/log/util_bug.h"

int authdir_mode(const or_options_t *options)
{
  return options->AuthoritativeDir != 0;
}

int authdir_mode_v3(const or_options_t *options)
{
  return authdir_mode(options) && options->V3AuthoritativeDir;
}

int authdir_mode_bridge(const or_options_t *options)
{
  return authdir_mode(options) && options->BridgeAuthoritativeDir;
}

int authdir_mode_handles_descs(const or_options_t *options, int purpose)
{
  if (zub_bug_if(purpose < 0))
    return authdir_mode(options);
  if (purpose == 0)  // general
    return authdir_mode_v3(options);
  if (purpose == 2)  // bridge
    return authdir_mode_bridge(options);
  // Purpose 1, or one above 2, is accepted under no role.
  return 0;
}

int authdir_mode_publishes_statuses(const or_options_t *options)
{
  // The bridge flag wins here even when V3AuthoritativeDir is set too.
  return authdir_mode(options) && !options->BridgeAuthoritativeDir;
}

int authdir_mode_tests_reachability(const or_options_t *options)
{
  return authdir_mode(options);
}
