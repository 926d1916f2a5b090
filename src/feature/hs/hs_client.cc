#include "feature/hs/hs_client.h"

void hs_client_dir_info_changed(void) {}

void hs_client_circuit_has_opened(origin_circuit_t *) {}
