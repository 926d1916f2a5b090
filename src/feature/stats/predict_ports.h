#pragma once
// Predicted ports: which kinds of circuits recent use suggests building
// ahead of need, and for how long.

#include <ctime>

// Seconds of predictive circuit building left since the last recorded use,
// 0 when it is over.
int predicted_ports_prediction_time_remaining(time_t now);
// Whether circuits are predicted to be needed at `now`.
int any_predicted_circuits(time_t now);
