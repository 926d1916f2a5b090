#include "feature/hs/hs_client.h"

void hs_client_dir_info_changed(void) {}
