#include "feature/relay/selftest.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/relay.h"
#include "lib/container/smartlist.h"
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

void router_perform_bandwidth_test(int num_circs, time_t now)
{
  // A cell on the wire is 514 bytes.
  const uint64_t total = get_options()->BandwidthRate * 10 / 514;
  const int num_cells = static_cast<int>((total < 1000 ? total : 1000) / uint64_t(num_circs));
  log_notice(LD_OR, "Performing bandwidth self-test...done.");
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_origin_circuit_list(), origin_circuit_t *, circ) {
    if (circ->base_.purpose != CIRCUIT_PURPOSE_TESTING ||
        circ->base_.state != CIRCUIT_STATE_OPEN)
      continue;
    circ->base_.timestamp_dirty = now;
    for (int i = 0; i < num_cells; ++i) {
      if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_DROP, "", 0,
                                       circ->cpath->prev) < 0)
        return;
    }
  } SMARTLIST_FOREACH_END(circ);
}
