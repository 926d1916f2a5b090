#include "feature/relay/relay_periodic.h"

#include "core/mainloop/cpuworker.h"
#include "core/mainloop/main.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"

namespace {
// The TLS context made at start-up is fresh; the first run only waits.
int rotate_x509_certificate_first_run = 1;
constexpr int ONION_KEY_CHECK_INTERVAL = 3600;
}  // namespace

int rotate_onion_key_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options))
    return -1;
  if (get_onion_key_set_at() + get_onion_key_lifetime() > now)
    return ONION_KEY_CHECK_INTERVAL;
  log_info(LD_GENERAL, "Rotating onion key.");
  rotate_onion_key();
  cpuworkers_rotate_keyinfo();
  // The new keys reach the network with the next descriptor, which the
  // rotation marked dirty; rebuilding and uploading it waits for the
  // descriptor builder.
  return ONION_KEY_CHECK_INTERVAL;
}

int check_onion_keys_expiry_time_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options))
    return -1;
  if (get_onion_key_set_at() + get_onion_key_grace_period() > now)
    return ONION_KEY_CHECK_INTERVAL;
  log_info(LD_GENERAL, "Expiring old onion keys.");
  expire_old_onion_keys();
  cpuworkers_rotate_keyinfo();
  return ONION_KEY_CHECK_INTERVAL;
}

int check_ed_keys_callback(time_t now, const or_options_t *options)
{
  if (!server_mode(options))
    return -1;
  if (should_make_new_ed_keys(options, now)) {
    const int new_signing_key = load_ed_keys(options, now);
    if (new_signing_key < 0 || generate_ed_link_cert(options, now, new_signing_key > 0) < 0) {
      log_err(LD_OR, "Unable to update Ed25519 keys!  Exiting.");
      zub_shutdown_event_loop_and_exit(1);
    }
  }
  return 30;
}

int rotate_x509_certificate_callback(time_t now, const or_options_t *options)
{
  if (rotate_x509_certificate_first_run) {
    rotate_x509_certificate_first_run = 0;
    return 7200;
  }
  log_info(LD_GENERAL, "Rotating tls context.");
  if (router_initialize_tls_context() < 0) {
    log_err(LD_BUG, "Error reinitializing TLS context");
    zub_shutdown_event_loop_and_exit(1);
    return 7200;
  }
  if (generate_ed_link_cert(options, now, 1) < 0) {
    log_err(LD_OR, "Unable to update Ed25519->TLS link certificate for new TLS context.");
    zub_shutdown_event_loop_and_exit(1);
  }
  return 7200;
}

int check_authority_cert_callback(time_t now, const or_options_t *options)
{
  (void)now;
  (void)options;
  v3_authority_check_key_expiry();
  return 300;
}
