// Our own descriptor, kept in memory: built from the options, keys and
// addresses when first asked for, and rebuilt on the next use once
// something marks it dirty. Main thread only.
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"

namespace {

routerinfo_t *desc_routerinfo = nullptr;
// A descriptor a test installed in place of ours; not owned.
const routerinfo_t *installed_routerinfo = nullptr;
// When the current descriptor was built; 0 while it must be rebuilt.
time_t desc_clean_since = 0;
// The first reason given since the last rebuild; empty once it is clean.
constexpr const char *INITIAL_DIRTY_REASON = "Zub just started";
std::string desc_dirty_reason = INITIAL_DIRTY_REASON;
std::string desc_gen_reason = "uninitialized reason";

// The first configured ORPort on an IPv6 address that is advertised, with
// the port it listens on; false without one.
bool pick_ipv6_orport(const or_options_t *options, zub_addr_t *addr_out, uint16_t *port_out)
{
  smartlist_t *ports = router_hooks()->get_configured_ports();
  if (!ports)
    return false;
  const bool default_authorities = router_hooks()->using_default_dir_authorities(options);
  SMARTLIST_FOREACH_BEGIN (ports, const port_cfg_t *, cfg) {
    if (cfg->type != CONN_TYPE_OR_LISTENER || cfg->server_cfg.no_advertise ||
        cfg->server_cfg.bind_ipv4_only || zub_addr_family(&cfg->addr) != AF_INET6)
      continue;
    // An internal address is useless to the public network.
    if (default_authorities && zub_addr_is_internal(&cfg->addr, 0)) {
      log_warn(LD_CONFIG,
               "Unable to use configured IPv6 address \"%s\" in a descriptor. Skipping it. Try "
               "specifying a globally reachable address explicitly.",
               fmt_addr(&cfg->addr));
      continue;
    }
    const int port = router_bound_port(cfg->port, CONN_TYPE_OR_LISTENER, AF_INET6);
    if (port <= 0 || port > 65535)
      continue;
    zub_addr_copy(addr_out, &cfg->addr);
    *port_out = uint16_t(port);
    return true;
  } SMARTLIST_FOREACH_END(cfg);
  return false;
}

// The exit policy and its derived bits. 0, or -1 when the configured
// policy does not parse (options validation keeps that from happening).
int set_exit_policy(routerinfo_t *ri, const or_options_t *options)
{
  // A resolver that cannot work would fail every stream we accept.
  if (router_hooks()->dns_seems_to_be_broken() || router_hooks()->has_dns_init_failed()) {
    policies_exit_policy_append_reject_star(&ri->exit_policy);
  } else {
    const zub_addr_t *ipv6 = zub_addr_is_null(&ri->ipv6_addr) ? nullptr : &ri->ipv6_addr;
    if (policies_parse_exit_policy_from_options(options, ri->addr, ipv6, &ri->exit_policy) < 0) {
      log_warn(LD_BUG, "Our ExitPolicy no longer parses.");
      return -1;
    }
  }
  ri->policy_is_reject_star = policy_is_reject_star(ri->exit_policy, AF_INET, 1) &&
                              policy_is_reject_star(ri->exit_policy, AF_INET6, 1);
  if (options->IPv6Exit) {
    char *summary = policy_summarize(ri->exit_policy, AF_INET6);
    if (summary)
      ri->ipv6_exit_policy = parse_short_policy(summary);
    zub_free(summary);
  }
  return 0;
}

}  // namespace

const char *routerinfo_err_to_string(int err)
{
  switch (err) {
    case RI_ERR_NO_ADDRESS: return "No known exit address yet";
    case RI_ERR_UNPARSEABLE: return "Cannot parse descriptor";
    case RI_ERR_NOT_SERVER: return "Not running in server mode";
    case RI_ERR_DIGEST: return "Key digest failed";
    case RI_ERR_GENERATE: return "Cannot generate descriptor";
    case RI_ERR_REBUILDING: return "Descriptor still rebuilding - not ready yet";
    default:
      log_warn(LD_BUG, "unknown routerinfo error %d - shouldn't happen", err);
      zub_require_unreached();
  }
}

int routerinfo_err_is_transient(int err)
{
  return err != RI_ERR_NOT_SERVER;
}

int router_pick_published_address(const or_options_t *options, uint32_t *addr_out,
                                  int cache_only)
{
  *addr_out = router_hooks()->get_last_resolved_addr();
  if (*addr_out)
    return 0;
  if (!cache_only &&
      router_hooks()->resolve_my_address(LOG_INFO, options, addr_out, nullptr, nullptr) == 0) {
    log_info(LD_CONFIG, "Success: chose address '%s'.", fmt_addr32(*addr_out));
    return 0;
  }
  return -1;
}

int router_build_fresh_descriptor(routerinfo_t **r_out, extrainfo_t **e_out)
{
  *r_out = nullptr;
  *e_out = nullptr;
  const or_options_t *options = get_options();
  uint32_t addr = 0;
  if (router_pick_published_address(options, &addr, 0) < 0) {
    log_warn(LD_CONFIG, "Don't know my address while generating descriptor");
    return RI_ERR_NO_ADDRESS;
  }
  // Keys come from start-up; a relay asked before they exist has nothing
  // to describe yet.
  if (!server_identity_key_is_set()) {
    log_info(LD_OR, "Not building our descriptor before our identity key exists.");
    return RI_ERR_DIGEST;
  }

  auto *ri = zub_new_zero<routerinfo_t>();
  ri->nickname = zub_strdup(options->Nickname ? options->Nickname : "Unnamed");
  ri->addr = addr;
  ri->or_port = uint16_t(router_get_advertised_or_port(options));
  ri->dir_port = uint16_t(router_get_advertised_dir_port(options, 0));
  ri->supports_tunnelled_dir_requests = directory_permits_begindir_requests(options);
  ri->cache_info.published_on = approx_time();
  ri->purpose = options->BridgeRelay ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
  zub_addr_make_null(&ri->ipv6_addr, AF_INET6);
  pick_ipv6_orport(options, &ri->ipv6_addr, &ri->ipv6_orport);

  crypto_pk_t *onion_key = nullptr;
  crypto_pk_t *last_onion_key = nullptr;
  dup_onion_keys(&onion_key, &last_onion_key);
  if (onion_key)
    router_set_rsa_onion_pkey(onion_key, &ri->onion_pkey, &ri->onion_pkey_len);
  crypto_pk_free(onion_key);
  crypto_pk_free(last_onion_key);
  ri->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
      zub_memdup(&router_curve25519_onion_key_mutable(0)->pubkey, sizeof(curve25519_public_key_t)));

  ri->identity_pkey = crypto_pk_dup_key(get_server_identity_key());
  if (crypto_pk_get_digest(ri->identity_pkey, ri->cache_info.identity_digest) < 0) {
    log_warn(LD_BUG, "Couldn't compute our identity key digest.");
    routerinfo_free(ri);
    return RI_ERR_DIGEST;
  }
  if (const zub_cert_t *cert = get_master_signing_key_cert())
    ri->cache_info.signing_key_cert = zub_cert_dup(cert);

  if (set_exit_policy(ri, options) < 0) {
    routerinfo_free(ri);
    return RI_ERR_GENERATE;
  }
  *r_out = ri;
  return 0;
}

int router_rebuild_descriptor(int force)
{
  if (desc_clean_since && !force)
    return 0;
  const or_options_t *options = get_options();
  uint32_t addr = 0;
  // The port first: finding the address may take a lookup.
  if (router_get_advertised_or_port(options) == 0 ||
      router_pick_published_address(options, &addr, 0) < 0) {
    // Not again until something changes.
    desc_clean_since = approx_time();
    return RI_ERR_REBUILDING;
  }
  log_info(LD_OR, "Rebuilding relay descriptor%s", force ? " (forced)" : "");
  routerinfo_t *ri = nullptr;
  extrainfo_t *ei = nullptr;
  if (const int err = router_build_fresh_descriptor(&ri, &ei))
    return err;
  routerinfo_free(desc_routerinfo);
  desc_routerinfo = ri;
  desc_clean_since = approx_time();
  if (desc_dirty_reason.empty()) {
    log_warn(LD_BUG, "Rebuilding a descriptor that was never marked dirty.");
    desc_gen_reason = "descriptor was marked dirty earlier, for no reason.";
  } else {
    desc_gen_reason = desc_dirty_reason;
  }
  desc_dirty_reason.clear();
  return 0;
}

const routerinfo_t *router_get_my_routerinfo_with_err(int *err)
{
  int dummy = 0;
  if (!err)
    err = &dummy;
  *err = 0;
  if (installed_routerinfo)
    return installed_routerinfo;
  if (!server_mode(get_options())) {
    *err = RI_ERR_NOT_SERVER;
    return nullptr;
  }
  if (!desc_clean_since) {
    if (const int r = router_rebuild_descriptor(0)) {
      *err = r;
      return nullptr;
    }
  }
  if (!desc_routerinfo) {
    *err = RI_ERR_REBUILDING;
    return nullptr;
  }
  return desc_routerinfo;
}

const routerinfo_t *router_get_my_routerinfo(void)
{
  return router_get_my_routerinfo_with_err(nullptr);
}

const char *router_get_descriptor_gen_reason(void)
{
  return desc_gen_reason.c_str();
}

int router_my_exit_policy_is_reject_star(void)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return -1;
  return me->policy_is_reject_star;
}

int router_compare_to_my_exit_policy(const zub_addr_t *addr, uint16_t port)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me || !addr || zub_addr_is_null(addr))
    return -1;
  const sa_family_t family = zub_addr_family(addr);
  if (family != AF_INET && family != AF_INET6)
    return -1;
  return compare_zub_addr_to_addr_policy(addr, port, me->exit_policy) != ADDR_POLICY_ACCEPTED;
}

char *router_dump_exit_policy_to_string(const routerinfo_t *router, int include_ipv4,
                                        int include_ipv6)
{
  if (!router->exit_policy || router->policy_is_reject_star)
    return zub_strdup("reject *:*");
  return policy_dump_to_string(router->exit_policy, include_ipv4, include_ipv6);
}

void mark_my_descriptor_dirty(const char *reason)
{
  if (zub_bug_if(!reason))
    reason = "marked descriptor dirty for unspecified reason";
  const or_options_t *options = get_options();
  if (server_mode(options) && options->PublishServerDescriptor_)
    log_info(LD_OR, "Decided to publish new relay descriptor: %s", reason);
  desc_clean_since = 0;
  if (desc_dirty_reason.empty())
    desc_dirty_reason = reason;
}

const char *router_get_descriptor_dirty_reason(void)
{
  return desc_dirty_reason.empty() ? nullptr : desc_dirty_reason.c_str();
}

void router_set_my_routerinfo(const routerinfo_t *ri)
{
  installed_routerinfo = ri;
}

void router_desc_free_all(void)
{
  routerinfo_free(desc_routerinfo);
  installed_routerinfo = nullptr;
  desc_clean_since = 0;
  desc_dirty_reason = INITIAL_DIRTY_REASON;
  desc_gen_reason = "uninitialized reason";
}
