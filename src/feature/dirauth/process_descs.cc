#include "feature/dirauth/process_descs.h"

#include "feature/nodelist/node_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"

uint32_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg, int severity)
{
  (void)ri;
  (void)severity;
  if (msg)
    *msg = nullptr;
  return 0;
}

void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus)
{
  node->is_valid = (authstatus & FP_INVALID) ? 0 : 1;
  node->is_bad_exit = (authstatus & FP_BADEXIT) ? 1 : 0;
}

int dirserv_load_fingerprint_file(void)
{
  return 0;
}

int dirserv_add_own_fingerprint(crypto_pk_t *pk)
{
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(pk, fp, 0) < 0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return -1;
  }
  // Until approved routers are kept every relay is admitted, ours too.
  return 0;
}
