#include "feature/stats/predict_ports.h"

#include "lib/container/smartlist.h"

// Until uses are recorded, nothing predicts a need for circuits.
int predicted_ports_prediction_time_remaining(time_t)
{
  return 0;
}

int any_predicted_circuits(time_t)
{
  return 0;
}

smartlist_t *rep_hist_get_predicted_ports(time_t)
{
  return smartlist_new();
}

void rep_hist_remove_predicted_ports(const smartlist_t *) {}
