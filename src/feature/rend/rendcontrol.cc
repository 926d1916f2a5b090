// Until the previous generation's services exist, the controller's
// requests of them end here: a service cannot be added and a posted
// descriptor goes nowhere.
#include "feature/rend/rendcontrol.h"

#include <bsd/string.h>

#include <cstring>

#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcommon.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

hs_service_add_ephemeral_status_t rend_service_add_ephemeral(crypto_pk_t *pk, smartlist_t *ports,
                                                             int, int, rend_auth_type_t,
                                                             smartlist_t *auth_clients, char **)
{
  crypto_pk_free(pk);
  if (ports) {
    SMARTLIST_FOREACH(ports, rend_service_port_config_t *, p, rend_service_port_config_free(p));
    smartlist_free(ports);
  }
  if (auth_clients) {
    SMARTLIST_FOREACH(auth_clients, rend_authorized_client_t *, c,
                      rend_authorized_client_free(c));
    smartlist_free(auth_clients);
  }
  log_warn(LD_CONFIG, "Previous-generation onion services cannot be hosted yet.");
  return RSAE_INTERNAL;
}

// No descriptor is named (so +HSPOST refuses it) while posting goes
// nowhere: a posted descriptor must not be answered as sent.
int rend_service_descriptor_get_service_id(const rend_service_descriptor_t *, char *)
{
  return -1;
}

void directory_post_to_hs_dir(rend_service_descriptor_t *, smartlist_t *, smartlist_t *,
                              const char *, int)
{
}
