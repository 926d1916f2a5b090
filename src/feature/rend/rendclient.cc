#include "feature/rend/rendclient.h"

// Until previous-generation descriptors are cached there is no
// introduction point to flag or drop.
void rend_client_report_intro_point_failure(extend_info_t *, const rend_data_t *, unsigned int) {}

void rend_client_desc_trynow(const char *) {}

void rend_client_refetch_v2_renddesc(rend_data_t *) {}

int rend_parse_service_authorization(const or_options_t *, int)
{
  return 0;
}
