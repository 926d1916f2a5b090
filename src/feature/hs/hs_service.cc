#include "feature/hs/hs_service.h"

#include "feature/hs/hs_legacy.h"
#include "feature/hs_common/replaycache.h"
#include "feature/relay/routerkeys.h"
#include "feature/rend/rend_port_config.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

// Configured services waiting for key loading to make them live.
smartlist_t *hs_service_staging_list = nullptr;

// The base name of a service's key files in its directory.
constexpr const char *kKeyBaseName = "hs_ed25519";

void service_clear_config(hs_service_config_t *config)
{
  zub_free(config->directory_path);
  if (config->ports) {
    SMARTLIST_FOREACH(config->ports, rend_service_port_config_t *, p,
                      rend_service_port_config_free(p));
    smartlist_free(config->ports);
  }
  if (config->clients) {
    SMARTLIST_FOREACH(config->clients, hs_service_authorized_client_t *, c, {
      memwipe(c, 0, sizeof(*c));
      zub_free(c);
    });
    smartlist_free(config->clients);
  }
  memwipe(config, 0, sizeof(*config));
}

}  // namespace

hs_service_t *hs_service_new(const or_options_t *options)
{
  (void)options;
  auto *service = zub_new_zero<hs_service_t>();
  service->config.version = HS_VERSION_THREE;
  service->config.num_intro_points = NUM_INTRO_POINTS_DEFAULT;
  service->config.ports = smartlist_new();
  service->state.replay_cache_rend_cookie =
      replaycache_new(HS_SERVICE_REND_COOKIE_CACHE_HORIZON, HS_SERVICE_REND_COOKIE_CACHE_HORIZON);
  return service;
}

void hs_service_free_(hs_service_t *service)
{
  if (!service)
    return;
  service_clear_config(&service->config);
  if (service->state.replay_cache_rend_cookie)
    replaycache_free(service->state.replay_cache_rend_cookie);
  memwipe(&service->keys, 0, sizeof(service->keys));
  zub_free(service);
}

void hs_service_stage_services(const smartlist_t *service_list)
{
  zub_require(service_list);
  if (!hs_service_staging_list)
    hs_service_staging_list = smartlist_new();
  smartlist_add_all(hs_service_staging_list, service_list);
}

int hs_service_get_version_from_key(const hs_service_t *service)
{
  zub_require(service);
  const char *directory = service->config.directory_path;
  zub_require(directory);
  char *fname = hs_path_from_filename(directory, kKeyBaseName);
  ed25519_keypair_t *kp = ed_key_init_from_file(fname, INIT_ED_KEY_SEPARATE_PUBLIC, LOG_DEBUG,
                                                nullptr, 0, 0, 0, nullptr, nullptr);
  zub_free(fname);
  int version = -1;
  if (kp)
    version = HS_VERSION_THREE;
  else if (hs_legacy_hooks()->rend_service_key_on_disk(directory))
    version = 2;
  ed25519_keypair_free(kp);
  return version;
}

const smartlist_t *hs_service_get_staging_list(void)
{
  return hs_service_staging_list;
}

void hs_service_init(void)
{
  zub_require(!hs_service_staging_list);
  hs_service_staging_list = smartlist_new();
}

void hs_service_free_all(void)
{
  if (!hs_service_staging_list)
    return;
  SMARTLIST_FOREACH(hs_service_staging_list, hs_service_t *, s, hs_service_free(s));
  smartlist_free(hs_service_staging_list);
}

// No onion service is live in this build yet: key loading, which makes
// staged services live, comes with the service core.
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

int hs_service_receive_intro_established(origin_circuit_t *, const uint8_t *, size_t)
{
  log_info(LD_REND, "INTRO_ESTABLISHED on a circuit of no live service. Dropping.");
  return -1;
}

int hs_service_receive_introduce2(origin_circuit_t *, const uint8_t *, size_t)
{
  log_info(LD_REND, "INTRODUCE2 on a circuit of no live service. Dropping.");
  return -1;
}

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
