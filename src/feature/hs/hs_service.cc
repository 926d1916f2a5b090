#include "feature/hs/hs_service.h"

#include "lib/log/log.h"

// No onion service can be configured in this build yet.
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list, smartlist_t *dir_list)
{
  (void)file_list;
  (void)dir_list;
}

void hs_service_dir_info_changed(void) {}

int hs_service_get_num_services(void)
{
  return 0;
}

void hs_service_circuit_has_opened(origin_circuit_t *) {}

namespace {
unsigned long n_rendezvous_launches = 0;
}  // namespace

void hs_stats_note_service_rendezvous_launch(void)
{
  ++n_rendezvous_launches;
}

unsigned long hs_stats_get_service_rendezvous_launches(void)
{
  return n_rendezvous_launches;
}

int hs_service_del_ephemeral(const char *)
{
  log_warn(LD_CONFIG, "Requested non-existent v3 hidden service for removal.");
  return -1;
}
