/*
 * Builds, copies, describes and frees the records that tell a circuit how to reach one hop.
 * extend_info_from_node checks a node's descriptor, address and ntor key, then passes the fields
 * to extend_info_new, which copies them into a zeroed record, so whatever is absent stays zero,
 * empty or null. The predicates read those same values as "none". Each record made here holds its
 * own reference to the RSA onion key, which extend_info_free_ gives back.
 */
#include "core/or/extend_info.h"

#include <bsd/string.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"

extend_info_t *extend_info_new(const char *nickname, const char *rsa_id_digest,
                               const ed25519_public_key_t *ed_id, crypto_pk_t *onion_key,
                               const curve25519_public_key_t *ntor_key, const zub_addr_t *addr,
                               uint16_t port)
{
  auto *info = zub_new_zero<extend_info_t>();
  memcpy(info->identity_digest, rsa_id_digest, DIGEST_LEN);
  if (ed_id && !ed25519_public_key_is_zero(ed_id))
    info->ed_identity = *ed_id;
  if (nickname)
    strlcpy(info->nickname, nickname, sizeof(info->nickname));
  if (onion_key)
    info->onion_key = crypto_pk_dup_key(onion_key);
  if (ntor_key)
    info->curve25519_onion_key = *ntor_key;
  zub_addr_copy(&info->addr, addr);
  info->port = port;
  return info;
}

extend_info_t *extend_info_from_node(const node_t *node, int for_direct_connect)
{
  if (!node_has_preferred_descriptor(node, for_direct_connect))
    return nullptr;

  zub_addr_port_t ap;
  if (for_direct_connect)
    fascist_firewall_choose_address_node(node, FIREWALL_OR_CONNECTION, 0, &ap);
  else
    node_get_prim_orport(node, &ap);
  const bool valid_addr = zub_addr_is_valid(&ap.addr, 0) && zub_port_is_valid(ap.port, 0);
  // A bad address is logged here but only yields null after the ntor check, so a node failing both
  // tests produces both messages.
  if (!valid_addr) {
    const char *name = node_get_nickname(node);
    log_warn(LD_CIRC, "Could not choose valid address for %s", name ? name : "(unnamed)");
  }

  if (!node_has_curve25519_onion_key(node)) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Attempted to create extend_info for a node that does not support ntor: %s",
           node_describe(node));
    return nullptr;
  }

  // A peer that cannot prove an Ed25519 identity on its link would fail
  // the check, so the identity is only named when it can.
  const ed25519_public_key_t *ed_id = node_get_ed25519_id(node);
  if (ed_id) {
    if (node_supports_ed25519_link_authentication(node, 1)) {
      log_info(LD_CIRC, "Including Ed25519 ID for %s", node_describe(node));
    } else {
      log_info(LD_CIRC, "Not including the ed25519 ID for %s, since it won't be able to "
                        "authenticate it.",
               node_describe(node));
      ed_id = nullptr;
    }
  }

  // Without a descriptor, a consensus entry alone is not enough.
  if (!valid_addr || !(node->ri || (node->rs && node->md)))
    return nullptr;
  // The test above guarantees that rs is set when ri is null, so rs->nickname can be read here.
  const char *nickname = node->ri ? node->ri->nickname : node->rs->nickname;
  crypto_pk_t *rsa = node_get_rsa_onion_key(node);
  extend_info_t *info = extend_info_new(nickname, node->identity, ed_id, rsa,
                                        node_get_curve25519_onion_key(node), &ap.addr, ap.port);
  // extend_info_new took its own reference, so the one obtained above is given back; otherwise the
  // key would leak.
  crypto_pk_free(rsa);
  return info;
}

extend_info_t *extend_info_dup(const extend_info_t *info)
{
  zub_require(info);
  auto *copy = zub_new_zero<extend_info_t>();
  *copy = *info;
  // The struct assignment copied the key pointer without taking a reference. Unless it is
  // replaced, freeing either record would release a key the other still points to.
  if (info->onion_key)
    copy->onion_key = crypto_pk_dup_key(info->onion_key);
  return copy;
}

int extend_info_addr_is_allowed(const zub_addr_t *addr)
{
  if (get_options()->ExtendAllowPrivateAddresses)
    return 1;
  return !(zub_addr_is_internal(addr, 0) || zub_addr_is_multicast(addr));
}

int extend_info_supports_tap(const extend_info_t *ei)
{
  zub_require(ei);
  return ei->onion_key != nullptr;
}

// A hop with only a TAP key gives 0 here, although extend_info_supports_tap gives 1 for it.
int extend_info_has_preferred_onion_key(const extend_info_t *ei)
{
  zub_require(ei);
  return extend_info_supports_ntor(ei);
}

const char *extend_info_describe(const extend_info_t *ei)
{
  // One buffer serves every call, so two descriptions in the same log statement would both print
  // whichever was formatted last.
  static char buf[NODE_DESC_BUF_LEN];
  if (!ei)
    return "<null>";
  return format_node_description(buf, reinterpret_cast<const char *>(ei->identity_digest), 0,
                                 ei->nickname, &ei->addr, 0);
}

void extend_info_free_(extend_info_t *info)
{
  if (!info)
    return;
  // Must come before the record is freed, since the pointer lives in it.
  crypto_pk_free(info->onion_key);
  zub_free(info);
}
