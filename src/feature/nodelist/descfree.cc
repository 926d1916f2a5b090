// Freeing the parsed descriptor records and authority certificates. The
// router list, the microdescriptor cache and the certificate store own these
// records; the parsers hand them new ones.

#include "core/or/policies.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

void routerinfo_free_(routerinfo_t *router)
{
  if (!router)
    return;
  zub_free(router->cache_info.signed_descriptor_body);
  zub_free(router->nickname);
  zub_free(router->platform);
  zub_free(router->protocol_list);
  zub_free(router->contact_info);
  zub_free(router->onion_pkey);
  zub_free(router->onion_curve25519_pkey);
  crypto_pk_free(router->identity_pkey);
  zub_cert_free(router->cache_info.signing_key_cert);
  smartlist_free_strings(router->declared_family);
  addr_policy_list_free(router->exit_policy);
  short_policy_free(router->ipv6_exit_policy);
  zub_free(router);
}

void extrainfo_free_(extrainfo_t *extrainfo)
{
  if (!extrainfo)
    return;
  zub_cert_free(extrainfo->cache_info.signing_key_cert);
  zub_free(extrainfo->cache_info.signed_descriptor_body);
  zub_free(extrainfo->pending_sig);
  zub_free(extrainfo);
}

void microdesc_free_(microdesc_t *md, const char *fname, int line)
{
  if (!md)
    return;
  // The cache and the node list must have let go first; freeing anyway
  // beats leaking, but the caller is wrong.
  if (md->held_in_map) {
    log_warn(LD_BUG, "microdesc_free() called from %s:%d with held_in_map set", fname, line);
    zub_bug_if_once(md->held_in_map);
  }
  if (md->held_by_nodes) {
    log_warn(LD_BUG, "microdesc_free() called from %s:%d with held_by_nodes set to %u", fname,
             line, md->held_by_nodes);
    zub_bug_if_once(md->held_by_nodes);
  }
  if (md->saved_location != SAVED_IN_CACHE)
    zub_free(md->body);
  zub_free(md->onion_pkey);
  zub_free(md->onion_curve25519_pkey);
  zub_free(md->ed25519_identity_pkey);
  smartlist_free_strings(md->family);
  short_policy_free(md->exit_policy);
  short_policy_free(md->ipv6_exit_policy);
  zub_free(md);
}

void authority_cert_free_(authority_cert_t *cert)
{
  if (!cert)
    return;
  zub_free(cert->cache_info.signed_descriptor_body);
  crypto_pk_free(cert->identity_key);
  crypto_pk_free(cert->signing_key);
  zub_free(cert);
}
