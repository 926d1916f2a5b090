#include "feature/rend/rendservice.h"

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_service.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"

int rend_num_services(void)
{
  return 0;
}

void rend_consider_services_intro_points(time_t) {}

void rend_consider_services_upload(time_t) {}

void rend_consider_descriptor_republication(void) {}

int rend_service_del_ephemeral(const char *)
{
  log_warn(LD_CONFIG, "Requested non-existent Onion Service id for removal.");
  return -1;
}

void rend_service_desc_has_uploaded(const rend_data_t *) {}

// Until the previous generation's services are built, a version-2 block
// fails the configuration rather than running without a service.
int rend_config_service(const config_line_t *, const or_options_t *, hs_service_config_t *config)
{
  log_warn(LD_CONFIG,
           "Hidden service (%s) is of version 2, which this build does not support. Use "
           "HiddenServiceVersion 3.",
           escaped(config && config->directory_path ? config->directory_path : "[EPHEMERAL]"));
  return -1;
}

void rend_service_prune_list(void) {}

void rend_service_free_staging_list(void) {}

namespace {

void close_unknown(origin_circuit_t *circ)
{
  log_warn(LD_REND, "Circuit of a version-2 service, which this build does not host. Closing.");
  circuit_mark_for_close((&(circ)->base_), END_CIRC_REASON_NOSUCHSERVICE);
}

}  // namespace

void rend_service_intro_has_opened(origin_circuit_t *circ)
{
  close_unknown(circ);
}

int rend_service_intro_established(origin_circuit_t *, const uint8_t *, size_t)
{
  return -1;
}

int rend_service_receive_introduction(origin_circuit_t *, const uint8_t *, size_t)
{
  return -1;
}

void rend_service_rendezvous_has_opened(origin_circuit_t *circ)
{
  close_unknown(circ);
}

void rend_service_relaunch_rendezvous(origin_circuit_t *) {}

int rend_service_load_all_keys(void)
{
  return 0;
}

int rend_service_key_on_disk(const char *)
{
  return 0;
}

ssize_t rend_service_encode_establish_intro_cell(char *, size_t, crypto_pk_t *, const char *)
{
  log_warn(LD_BUG, "No version-2 introduction point exists to establish.");
  return -1;
}
