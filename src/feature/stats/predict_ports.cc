/*
 * Remembers which ports and internal circuits were used lately, so that circuits can be predicted
 * for them until a shared lifetime runs out. Uses come in through the rep_hist_note_used_*
 * functions, which stamp a port entry or the internal times. The query functions compare those
 * stamps with prediction_timeout, and rep_hist_circbuilding_dormant combines the result with the
 * relay's self-test hooks. Expired ports leave the list when rep_hist_get_predicted_ports runs, so
 * until then they still count as predictions.
 */
#include "feature/stats/predict_ports.h"

#include <bitset>
#include <memory>

#include "app/config/options.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

predict_ports_hooks_t hooks;

struct predicted_port_t {
  uint16_t port;
  time_t time;  // of the last use
};

// At most one entry per port, in no particular order.
smartlist_t *predicted_ports_list = nullptr;
// Seconds a prediction stays valid; drawn afresh whenever predictions
// start again from nothing.
int prediction_timeout = 0;
time_t last_prediction_add_time = 0;
// Zero means no internal use noted yet; the first query then fills in both internal times.
time_t predicted_internal_time = 0;
time_t predicted_internal_uptime_time = 0;

smartlist_t *ports_list(void)
{
  if (!predicted_ports_list)
    predicted_ports_list = smartlist_new();
  return predicted_ports_list;
}

// A prediction is added or refreshed: predictions restarting from nothing
// get a new lifetime.
void note_prediction_added(time_t now)
{
  // This must run before the new port or internal time is stored. Otherwise the new prediction
  // would itself count as an existing one and no fresh lifetime would be drawn.
  if (!any_predicted_circuits(now))
    prediction_timeout = hooks.circuits_available_timeout();
  last_prediction_add_time = now;
  log_info(LD_CIRC,
           "New port prediction added. Will continue predictive circ building for %d more "
           "seconds.",
           predicted_ports_prediction_time_remaining(now));
}

// Does not look for an existing entry, so the caller must know that the port is not listed yet.
void add_predicted_port(time_t now, uint16_t port)
{
  note_prediction_added(now);
  auto *pp = zub_new_zero<predicted_port_t>();
  pp->port = port;
  pp->time = now;
  smartlist_add(ports_list(), pp);
}

}  // namespace

predict_ports_hooks_t *predict_ports_hooks(void)
{
  return &hooks;
}

void predict_ports_hooks_reset(void)
{
  hooks = predict_ports_hooks_t{};
}

void predicted_ports_init(void)
{
  add_predicted_port(time(nullptr), 443);
}

void predicted_ports_free_all(void)
{
  if (predicted_ports_list) {
    SMARTLIST_FOREACH(predicted_ports_list, predicted_port_t *, pp, zub_free(pp));
    smartlist_free(predicted_ports_list);
  }
  prediction_timeout = 0;
  last_prediction_add_time = 0;
  predicted_internal_time = 0;
  predicted_internal_uptime_time = 0;
}

void rep_hist_note_used_port(time_t now, uint16_t port)
{
  if (!port)
    return;
  // A port already listed is restamped in place, which keeps one entry per port. The lifetime is
  // not redrawn, because a non-empty list means predictions never stopped.
  SMARTLIST_FOREACH_BEGIN (ports_list(), predicted_port_t *, pp) {
    if (pp->port == port) {
      pp->time = now;
      last_prediction_add_time = now;
      log_info(LD_CIRC,
               "New port prediction added. Will continue predictive circ building for %d more "
               "seconds.",
               predicted_ports_prediction_time_remaining(now));
      return;
    }
  } SMARTLIST_FOREACH_END(pp);
  add_predicted_port(now, port);
}

void rep_hist_note_used_resolve(time_t now)
{
  // A resolve needs an exit like a web request does.
  rep_hist_note_used_port(now, 80);
}

void rep_hist_note_used_internal(time_t now, int need_uptime, int need_capacity)
{
  (void)need_capacity;  // capacity is always predicted
  note_prediction_added(now);
  predicted_internal_time = now;
  if (need_uptime)
    predicted_internal_uptime_time = now;
}

// The caller owns the returned list and the port numbers in it, which are copies independent of
// the stored entries.
smartlist_t *rep_hist_get_predicted_ports(time_t now)
{
  smartlist_t *out = smartlist_new();
  smartlist_t *list = ports_list();
  for (int i = 0; i < smartlist_len(list); ++i) {
    auto *pp = static_cast<predicted_port_t *>(smartlist_get(list, i));
    // An entry is still valid in the second its lifetime ends: stamped at 1000 with a timeout of
    // 3600, it is kept at 4600 and dropped at 4601.
    if (pp->time + prediction_timeout < now) {
      log_debug(LD_CIRC, "Expiring predicted port %d", pp->port);
      zub_free(pp);
      // Stepping back makes the loop visit this index again, since another entry may now occupy
      // it.
      smartlist_del(list, i--);
      continue;
    }
    auto *port = static_cast<uint16_t *>(zub_malloc_(sizeof(uint16_t)));
    *port = pp->port;
    smartlist_add(out, port);
  }
  return out;
}

void rep_hist_remove_predicted_ports(const smartlist_t *ports)
{
  // One bit per possible uint16_t value, so no port can fall outside the set, and each list is
  // walked just once.
  auto remove = std::make_unique<std::bitset<65536>>();
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(ports), const uint16_t *, p, remove->set(*p));
  smartlist_t *list = ports_list();
  for (int i = 0; i < smartlist_len(list); ++i) {
    auto *pp = static_cast<predicted_port_t *>(smartlist_get(list, i));
    if (remove->test(pp->port)) {
      zub_free(pp);
      smartlist_del(list, i--);
    }
  }
}

// The outputs are set to 1 but never cleared, so the caller must initialise them. On a return of 0
// neither is touched.
int rep_hist_get_predicted_internal(time_t now, int *need_uptime, int *need_capacity)
{
  zub_require(need_uptime);
  zub_require(need_capacity);
  // Internal circuits are predicted from start-up.
  if (!predicted_internal_time)
    predicted_internal_time = predicted_internal_uptime_time = now;
  if (predicted_internal_time + prediction_timeout < now)
    return 0;
  if (predicted_internal_uptime_time + prediction_timeout >= now)
    *need_uptime = 1;
  *need_capacity = 1;
  return 1;
}

int any_predicted_circuits(time_t now)
{
  return smartlist_len(ports_list()) > 0 || predicted_internal_time + prediction_timeout >= now;
}

int rep_hist_circbuilding_dormant(time_t now)
{
  if (any_predicted_circuits(now))
    return 0;
  const or_options_t *options = get_options();
  // A relay keeps building until its self-tests are done.
  if (server_mode(options) &&
      (!hooks.check_whether_orport_reachable(options) || !hooks.circuit_enough_testing_circs()))
    return 0;
  if (!hooks.check_whether_dirport_reachable(options))
    return 0;
  return 1;
}

int predicted_ports_prediction_time_remaining(time_t now)
{
  // Moving the stored time back keeps the wait from being negative and the result from exceeding
  // the timeout. With a timeout of 3600 and a last addition at 1000, 3000 seconds remain at 1600.
  if (now < last_prediction_add_time)
    last_prediction_add_time = now;  // the clock went back
  const time_t waited = now - last_prediction_add_time;
  if (waited > prediction_timeout)
    return 0;
  return static_cast<int>(prediction_timeout - waited);
}
