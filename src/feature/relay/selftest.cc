#include "feature/relay/selftest.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"

namespace {
bool can_reach_or_port = false;
}  // namespace

void router_do_reachability_checks(int test_or, int test_dir)
{
  (void)test_or;
  (void)test_dir;
}

int check_whether_orport_reachable(const or_options_t *options)
{
  return options->AssumeReachable || net_is_disabled() || can_reach_or_port;
}

void router_orport_found_reachable(void)
{
  if (can_reach_or_port)
    return;
  log_notice(LD_OR, "Self-testing indicates your ORPort is reachable from the outside. Excellent.");
  can_reach_or_port = true;
}
