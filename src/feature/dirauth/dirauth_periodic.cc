/*
 * Wraps the authority's recurring work in callbacks that return the seconds to wait before their
 * next run. The rows at the end tie each to the authority roles it serves and mark it as needing
 * the network.
 */
#include "feature/dirauth/dirauth_periodic.h"

#include "core/mainloop/main_periodic.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/reachability.h"
#include "feature/relay/routermode.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

int launch_reachability_tests_callback(time_t now, const or_options_t *options)
{
  if (authdir_mode_tests_reachability(options) && !net_is_disabled())
    dirserv_test_reachability(now);
  // The same wait applies when the test was skipped, so a network that comes back is noticed at
  // the next run.
  return 10;
}

int dirvote_callback(time_t now, const or_options_t *options)
{
  if (!authdir_mode_v3(options)) {
    zub_unreachable();
    return 3600;
  }
  const time_t next = dirvote_act(options, now);
  // TIME_MAX is no usable time to wait for, so it is reported and an hour is used instead.
  if (zub_bug_if(next == TIME_MAX))
    return 3600;
  return safe_timer_diff(now, next);
}

}  // namespace

const periodic_event_item_t launch_reachability_tests_periodic_event =
    PERIODIC_EVENT(launch_reachability_tests,
                   PERIODIC_EVENT_ROLE_DIRAUTH | PERIODIC_EVENT_ROLE_BRIDGEAUTH,
                   PERIODIC_EVENT_FLAG_NEED_NET);
const periodic_event_item_t dirvote_periodic_event =
    PERIODIC_EVENT(dirvote, PERIODIC_EVENT_ROLE_DIRAUTH, PERIODIC_EVENT_FLAG_NEED_NET);
