#include "feature/stats/predict_ports.h"

// Until uses are recorded, nothing predicts a need for circuits.
int predicted_ports_prediction_time_remaining(time_t)
{
  return 0;
}

int any_predicted_circuits(time_t)
{
  return 0;
}
