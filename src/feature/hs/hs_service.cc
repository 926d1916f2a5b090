#include "feature/hs/hs_service.h"

// No onion service can be configured in this build yet.
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list, smartlist_t *dir_list)
{
  (void)file_list;
  (void)dir_list;
}

void hs_service_dir_info_changed(void) {}
