#pragma once
// Predicted ports: which kinds of circuits recent use suggests building
// ahead of need, and for how long.

#include <ctime>

// Seconds of predictive circuit building left since the last recorded use,
// 0 when it is over.
int predicted_ports_prediction_time_remaining(time_t now);
// Whether circuits are predicted to be needed at `now`.
int any_predicted_circuits(time_t now);

struct smartlist_t;
// A new list of the ports predicted at `now`, each a uint16_t of its own;
// the caller frees them and the list.
[[nodiscard]] smartlist_t *rep_hist_get_predicted_ports(time_t now);
// Stops predicting the listed ports.
void rep_hist_remove_predicted_ports(const smartlist_t *ports);
