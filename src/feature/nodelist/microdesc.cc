#include "feature/nodelist/microdesc.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"

int we_use_microdescriptors_for_circuits(const or_options_t *options)
{
  // "auto" (-1) counts as on until the cache decides per role.
  return options->UseMicrodescriptors != 0;
}

consensus_flavor_t usable_consensus_flavor(void)
{
  return we_use_microdescriptors_for_circuits(get_options()) ? FLAV_MICRODESC : FLAV_NS;
}
