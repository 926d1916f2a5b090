// What the controller's onion-service commands ask of the previous
// generation's services: naming a descriptor's service and posting
// descriptors. Posting is not built yet, so a descriptor goes nowhere.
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
