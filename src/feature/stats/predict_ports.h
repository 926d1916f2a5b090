#pragma once
// Predicted ports: which kinds of circuits recent use suggests building
// ahead of need, and for how long. Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

// What the predictions ask of the link layer below: how long predicted
// circuits are kept (seconds, positive), drawn when predictions start
// again from nothing; and of the relay above, for dormancy, whether its
// self-tests are done.
struct or_options_t;
struct predict_ports_hooks_t {
  zub_hook<int()> circuits_available_timeout;
  zub_hook<int(const or_options_t *options)> check_whether_orport_reachable;
  zub_hook<int(const or_options_t *options)> check_whether_dirport_reachable;
  zub_hook<int()> circuit_enough_testing_circs;
};
predict_ports_hooks_t *predict_ports_hooks(void);
void predict_ports_hooks_reset(void);

// Predicts port 443 from start-up.
void predicted_ports_init(void);
// Forgets every prediction.
void predicted_ports_free_all(void);

// A stream to `port` (0 is ignored) was attached or a directory request
// launched at `now`.
void rep_hist_note_used_port(time_t now, uint16_t port);
// A stream asked for a name resolution: counted as a use of port 80.
void rep_hist_note_used_resolve(time_t now);
// An internal circuit was needed (one with stable relays, `need_uptime`);
// fast relays are always predicted.
void rep_hist_note_used_internal(time_t now, int need_uptime, int need_capacity);

// Seconds of predictive circuit building left since the last recorded use,
// 0 when it is over.
int predicted_ports_prediction_time_remaining(time_t now);
// Whether circuits are predicted to be needed at `now`.
int any_predicted_circuits(time_t now);
// 1 when building circuits ahead of need may stop at `now`: nothing is
// predicted and, on a relay, the self-tests have nothing left to do.
int rep_hist_circbuilding_dormant(time_t now);
// 1 when internal circuits were needed within the prediction time, setting
// *need_capacity, and *need_uptime when stable ones were too; 0 (outputs
// untouched) otherwise. Internal circuits count as needed from the first
// question on.
int rep_hist_get_predicted_internal(time_t now, int *need_uptime, int *need_capacity);

struct smartlist_t;
// Forgets the predictions older than their lifetime, then a new list of
// the ports still predicted at `now`, each a uint16_t of its own; the
// caller frees them and the list.
[[nodiscard]] smartlist_t *rep_hist_get_predicted_ports(time_t now);
// Stops predicting the listed ports.
void rep_hist_remove_predicted_ports(const smartlist_t *ports);
