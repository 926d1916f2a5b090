#include "feature/rend/rendclient.h"

// Until previous-generation descriptors are cached there is no
// introduction point to flag or drop.
void rend_client_report_intro_point_failure(extend_info_t *, const rend_data_t *, unsigned int) {}
