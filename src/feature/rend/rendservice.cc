#include "feature/rend/rendservice.h"

#include "app/config/or_options_st.h"
#include "lib/log/log.h"

int rend_service_allow_non_anonymous_connection(const or_options_t *options)
{
  return options->HiddenServiceSingleHopMode ? 1 : 0;
}

int rend_non_anonymous_mode_enabled(const or_options_t *options)
{
  return options->HiddenServiceNonAnonymousMode ? 1 : 0;
}

int rend_num_services(void)
{
  return 0;
}

int rend_service_del_ephemeral(const char *)
{
  log_warn(LD_CONFIG, "Requested non-existent Onion Service id for removal.");
  return -1;
}

void rend_service_desc_has_uploaded(const rend_data_t *) {}
