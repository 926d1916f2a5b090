#include "feature/nodelist/dirinfo_status.h"

namespace {

int need_to_update_have_min_dir_info = 1;

}  // namespace

void router_dir_info_changed(void)
{
  need_to_update_have_min_dir_info = 1;
}
