#include "feature/rend/rendservice.h"

#include "app/config/or_options_st.h"

int rend_service_allow_non_anonymous_connection(const or_options_t *options)
{
  return options->HiddenServiceSingleHopMode ? 1 : 0;
}

int rend_num_services(void)
{
  return 0;
}
