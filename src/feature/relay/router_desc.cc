// Our own descriptor and extra-info document: built from the options, keys,
// addresses and history when first asked for, rebuilt on the next use once
// something marks them dirty, checked once a minute, and uploaded to the
// authorities once our ports are known reachable. Main thread only.
#include <bsd/string.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/or/protover.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/osinfo/uname.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

routerinfo_t *desc_routerinfo = nullptr;
extrainfo_t *desc_extrainfo = nullptr;
// A descriptor a test installed in place of ours; not owned.
const routerinfo_t *installed_routerinfo = nullptr;
// When the current descriptor was built; 0 while it must be rebuilt.
time_t desc_clean_since = 0;
// The first reason given since the last rebuild; empty once it is clean.
constexpr const char *INITIAL_DIRTY_REASON = "Zub just started";
std::string desc_dirty_reason = INITIAL_DIRTY_REASON;
std::string desc_gen_reason = "uninitialized reason";
// Set by every rebuild, cleared by an upload.
bool desc_needs_upload = false;
// The address a directory last told us we have; null when none did.
zub_addr_t last_guessed_ip;
// Family members already warned about, in lower case.
std::set<std::string> warned_nonexistent_family;
// When the observed bandwidth last made the descriptor dirty.
time_t last_changed_bandwidth = 0;

// A descriptor this old is replaced; one the consensus lists as this old
// or not at all is replaced once it is old enough to have been published.
constexpr time_t FORCE_REGENERATE_DESCRIPTOR_INTERVAL = 18 * 60 * 60;
constexpr time_t FAST_RETRY_DESCRIPTOR_INTERVAL = 90 * 60;
// The observed bandwidth is watched for its first day, at most this often.
constexpr time_t MAX_BANDWIDTH_CHANGE_FREQ = 3 * 60 * 60;
constexpr long MAX_UPTIME_BANDWIDTH_CHANGE = 24 * 60 * 60;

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

// Warns when the configured IPv4 ports of a kind listen elsewhere than on
// the address we publish: a NAT or a second address without the lines that
// say so.
void check_port_address_consistency(uint32_t published, int listener_type, const char *kind)
{
  const int port = router_hooks()->get_first_advertised_port_by_type_af(listener_type, AF_INET);
  if (!port || router_hooks()->port_exists_by_type_addr32h_port(listener_type, published, port, 1))
    return;
  const zub_addr_t *configured =
      router_hooks()->get_first_advertised_addr_by_type_af(listener_type, AF_INET);
  const std::string configured_text = configured ? fmt_addr(configured) : "???";
  const std::string published_text = fmt_addr32(published);
  log_warn(LD_CONFIG,
           "The IPv4 %sPort address %s does not match the descriptor address %s. If you have a "
           "static public IPv4 address, use 'Address <IPv4>' and 'OutboundBindAddress <IPv4>'. "
           "If you are behind a NAT, use two %sPort lines: '%sPort <PublicPort> NoListen' and "
           "'%sPort <InternalPort> NoAdvertise'.",
           kind, configured_text.c_str(), published_text.c_str(), kind, kind, kind);
}

// The declared family: the identities of the members we know, the names of
// those we do not (warned about once), sorted, without repeats.
smartlist_t *build_declared_family(const or_options_t *options)
{
  smartlist_t *family = smartlist_new();
  for (const config_line_t *line = options->MyFamily; line; line = line->next) {
    smartlist_t *names = smartlist_new();
    smartlist_split_string(names, line->value, ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
    SMARTLIST_FOREACH_BEGIN (names, char *, name) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return char(tolower(c)); });
      if (options->Nickname && !zub_strcasecmp(name, options->Nickname)) {
        zub_free(name);
        continue;  // ourselves
      }
      const node_t *member = node_get_by_nickname(name, 0);
      if (member && router_digest_is_me(member->identity)) {
        zub_free(name);
        continue;
      }
      if (member) {
        char hex[HEX_DIGEST_LEN + 2] = "$";
        base16_encode(hex + 1, sizeof(hex) - 1, member->identity, DIGEST_LEN);
        smartlist_add_strdup(family, hex);
        warned_nonexistent_family.erase(lower);
      } else if (is_legal_nickname_or_hexdigest(name)) {
        if (!is_legal_hexdigest(name) && !warned_nonexistent_family.count(lower)) {
          log_warn(LD_CONFIG,
                   "I have no descriptor for the router named \"%s\" in my declared family; "
                   "I'll use the nickname as is, but this may confuse clients.",
                   name);
          warned_nonexistent_family.insert(lower);
        }
        smartlist_add_strdup(family, name);
      } else if (!warned_nonexistent_family.count(lower)) {
        log_warn(LD_CONFIG,
                 "There is a router named \"%s\" in my declared family, but that isn't a "
                 "legal nickname. Skipping it.",
                 escaped(name));
        warned_nonexistent_family.insert(lower);
      }
      zub_free(name);
    } SMARTLIST_FOREACH_END(name);
    smartlist_free(names);
  }
  smartlist_sort_strings(family);
  smartlist_uniq_strings(family);
  return family;
}

// The extra-info document of `ri`, written; null (after the warning) when
// writing failed, in which case the descriptor goes out alone.
extrainfo_t *build_extrainfo(const routerinfo_t *ri)
{
  auto *ei = zub_new_zero<extrainfo_t>();
  ei->cache_info.is_extrainfo = 1;
  ei->cache_info.routerlist_index = -1;
  strlcpy(ei->nickname, ri->nickname, sizeof(ei->nickname));
  ei->cache_info.published_on = ri->cache_info.published_on;
  memcpy(ei->cache_info.identity_digest, ri->cache_info.identity_digest, DIGEST_LEN);
  if (ri->cache_info.signing_key_cert)
    ei->cache_info.signing_key_cert = zub_cert_dup(ri->cache_info.signing_key_cert);
  char *text = nullptr;
  if (extrainfo_dump_to_string(&text, ei, get_server_identity_key(),
                               get_master_signing_keypair()) < 0) {
    log_warn(LD_GENERAL, "Couldn't generate extra-info descriptor.");
    extrainfo_free(ei);
    return nullptr;
  }
  ei->cache_info.signed_descriptor_body = text;
  ei->cache_info.signed_descriptor_len = strlen(text);
  if (router_get_extrainfo_hash(text, ei->cache_info.signed_descriptor_len,
                                ei->cache_info.signed_descriptor_digest) < 0 ||
      crypto_digest256(reinterpret_cast<char *>(ei->digest256), text,
                       ei->cache_info.signed_descriptor_len, DIGEST_SHA256) < 0) {
    log_warn(LD_BUG, "Couldn't compute the digests of our extra-info document.");
    extrainfo_free(ei);
    return nullptr;
  }
  return ei;
}

// The descriptor, and the extra-info behind it for the authorities that
// take one.
void post_to_dirservers(uint8_t router_purpose, dirinfo_type_t type, const std::string &body,
                        size_t desc_len, size_t extra_len)
{
  directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SERVERDESC, router_purpose, type, body.data(),
                               desc_len, extra_len);
}

// Logs a change of our address; `prev` may be the null address.
void log_addr_has_changed(int severity, const zub_addr_t *prev, const zub_addr_t *cur,
                          const char *source)
{
  if (zub_bug_if(!server_mode(get_options())))
    return;
  char addrbuf_prev[ZUB_ADDR_BUF_LEN], addrbuf_cur[ZUB_ADDR_BUF_LEN];
  if (!zub_addr_to_str(addrbuf_prev, prev, sizeof(addrbuf_prev), 1))
    strlcpy(addrbuf_prev, "???", sizeof(addrbuf_prev));
  if (!zub_addr_to_str(addrbuf_cur, cur, sizeof(addrbuf_cur), 1))
    strlcpy(addrbuf_cur, "???", sizeof(addrbuf_cur));
  if (zub_addr_is_null(prev))
    log_fn(severity, LD_GENERAL, "Guessed our IP address as %s (source: %s).", addrbuf_cur,
           source);
  else
    log_fn(severity, LD_GENERAL,
           "Our IP Address has changed from %s to %s; rebuilding descriptor (source: %s).",
           addrbuf_prev, addrbuf_cur, source);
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
  // Only an IPv4 suggestion is an address to publish: an IPv6 one would
  // give 0.0.0.0.
  *addr_out = zub_addr_to_ipv4h(&last_guessed_ip);
  return *addr_out ? 0 : -1;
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
  check_port_address_consistency(addr, CONN_TYPE_OR_LISTENER, "OR");
  check_port_address_consistency(addr, CONN_TYPE_DIR_LISTENER, "Dir");

  auto *ri = zub_new_zero<routerinfo_t>();
  ri->cache_info.routerlist_index = -1;
  ri->nickname = zub_strdup(options->Nickname ? options->Nickname : "Unnamed");
  ri->addr = addr;
  ri->or_port = uint16_t(router_get_advertised_or_port(options));
  ri->dir_port = uint16_t(router_get_advertised_dir_port(options, 0));
  ri->supports_tunnelled_dir_requests = directory_permits_begindir_requests(options);
  ri->cache_info.published_on = approx_time();
  zub_addr_make_null(&ri->ipv6_addr, AF_INET6);
  pick_ipv6_orport(options, &ri->ipv6_addr, &ri->ipv6_orport);

  crypto_pk_t *onion_key = nullptr;
  crypto_pk_t *last_onion_key = nullptr;
  dup_onion_keys(&onion_key, &last_onion_key);
  if (onion_key)
    router_set_rsa_onion_pkey(onion_key, &ri->onion_pkey, &ri->onion_pkey_len);
  crypto_pk_free(last_onion_key);
  const curve25519_keypair_t *ntor_keypair = router_curve25519_onion_key_mutable(0);
  ri->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
      zub_memdup(&ntor_keypair->pubkey, sizeof(curve25519_public_key_t)));

  ri->identity_pkey = crypto_pk_dup_key(get_server_identity_key());
  if (crypto_pk_get_digest(ri->identity_pkey, ri->cache_info.identity_digest) < 0) {
    log_warn(LD_BUG, "Couldn't compute our identity key digest.");
    crypto_pk_free(onion_key);
    routerinfo_free(ri);
    return RI_ERR_DIGEST;
  }
  if (const zub_cert_t *cert = get_master_signing_key_cert())
    ri->cache_info.signing_key_cert = zub_cert_dup(cert);

  char *platform = nullptr;
  zub_asprintf(&platform, "Zub %s on %s", get_short_version(), get_uname());
  ri->platform = platform;
  ri->protocol_list = zub_strdup(protover_get_supported_protocols());

  ri->bandwidthrate = router_hooks()->get_effective_bwrate(options);
  ri->bandwidthburst = router_hooks()->get_effective_bwburst(options);
  // A hibernating relay offers nothing to carry traffic.
  ri->bandwidthcapacity = we_are_hibernating() ? 0 : uint32_t(rep_hist_bandwidth_assess());

  if (set_exit_policy(ri, options) < 0) {
    crypto_pk_free(onion_key);
    routerinfo_free(ri);
    return RI_ERR_GENERATE;
  }
  if (options->MyFamily && !options->BridgeRelay)
    ri->declared_family = build_declared_family(options);

  extrainfo_t *ei = build_extrainfo(ri);
  if (ei) {
    memcpy(ri->cache_info.extra_info_digest, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    memcpy(ri->cache_info.extra_info_digest256, ei->digest256, DIGEST256_LEN);
  }

  char *text = router_dump_router_to_string(ri, get_server_identity_key(), onion_key,
                                            ntor_keypair, get_master_signing_keypair());
  crypto_pk_free(onion_key);
  if (!text) {
    log_warn(LD_BUG, "Couldn't generate router descriptor.");
    routerinfo_free(ri);
    extrainfo_free(ei);
    return RI_ERR_GENERATE;
  }
  ri->cache_info.signed_descriptor_body = text;
  ri->cache_info.signed_descriptor_len = strlen(text);
  ri->purpose = options->BridgeRelay ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
  // A bridge's documents travel only over encrypted links.
  ri->cache_info.send_unencrypted = !options->BridgeRelay;
  if (router_get_router_hash(text, ri->cache_info.signed_descriptor_len,
                             ri->cache_info.signed_descriptor_digest) < 0) {
    log_warn(LD_BUG, "Couldn't compute our descriptor's digest.");
    routerinfo_free(ri);
    extrainfo_free(ei);
    return RI_ERR_DIGEST;
  }
  if (ei) {
    ei->cache_info.send_unencrypted = ri->cache_info.send_unencrypted;
    const char *msg = nullptr;
    zub_require(!routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &ri->cache_info,
                                                        &msg));
  }
  *r_out = ri;
  *e_out = ei;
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
  extrainfo_free(desc_extrainfo);
  desc_extrainfo = ei;
  desc_clean_since = approx_time();
  desc_needs_upload = true;
  if (desc_dirty_reason.empty()) {
    log_warn(LD_BUG, "Rebuilding a descriptor that was never marked dirty.");
    desc_gen_reason = "descriptor was marked dirty earlier, for no reason.";
  } else {
    desc_gen_reason = desc_dirty_reason;
  }
  desc_dirty_reason.clear();
  control_event_my_descriptor_changed();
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

const extrainfo_t *router_get_my_extrainfo(void)
{
  if (!server_mode(get_options()) || router_rebuild_descriptor(0))
    return nullptr;
  return desc_extrainfo;
}

const char *router_get_my_descriptor(void)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return nullptr;
  const char *body = me->cache_info.signed_descriptor_body;
  zub_require(body);
  zub_require(strlen(body) == me->cache_info.signed_descriptor_len);
  log_debug(LD_GENERAL, "my desc is '%s'", body);
  return body;
}

int router_extrainfo_digest_is_me(const char *digest)
{
  const extrainfo_t *ei = router_get_my_extrainfo();
  return ei && digest &&
         zub_memeq(ei->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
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

void mark_my_descriptor_dirty_if_too_old(time_t now)
{
  if (!desc_clean_since)
    return;
  if (desc_clean_since < now - FORCE_REGENERATE_DESCRIPTOR_INTERVAL) {
    mark_my_descriptor_dirty("time for new descriptor");
    return;
  }
  networkstatus_t *ns = networkstatus_get_live_consensus(now);
  if (!ns)
    return;
  const routerstatus_t *rs =
      networkstatus_vote_find_entry(ns, reinterpret_cast<const char *>(router_get_my_id_digest()));
  if (rs && rs->published_on >= now - FORCE_REGENERATE_DESCRIPTOR_INTERVAL)
    return;
  if (desc_clean_since < now - FAST_RETRY_DESCRIPTOR_INTERVAL)
    mark_my_descriptor_dirty(rs ? "version listed in consensus is quite old"
                                : "not listed in consensus");
}

void check_descriptor_bandwidth_changed(time_t now)
{
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return;
  if (get_uptime() > MAX_UPTIME_BANDWIDTH_CHANGE && !we_are_hibernating())
    return;
  // 64 bits: doubling a large capacity must not wrap.
  const uint64_t prev = me->bandwidthcapacity;
  const uint64_t cur = we_are_hibernating() ? 0 : uint64_t(rep_hist_bandwidth_assess());
  const bool changed = cur != prev && ((cur == 0 || prev == 0) || cur > prev * 2 || cur < prev / 2);
  if (!changed)
    return;
  if (prev && last_changed_bandwidth + MAX_BANDWIDTH_CHANGE_FREQ >= now)
    return;
  log_info(LD_GENERAL, "Measured bandwidth has changed; rebuilding descriptor.");
  mark_my_descriptor_dirty("bandwidth has changed");
  last_changed_bandwidth = now;
}

void check_descriptor_ipaddress_changed(time_t now)
{
  (void)now;
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return;
  uint32_t addr = 0;
  const char *method = nullptr;
  char *hostname = nullptr;
  if (router_hooks()->resolve_my_address(LOG_INFO, get_options(), &addr, &method, &hostname) <
      0) {
    log_info(LD_CONFIG, "options->Address didn't resolve into an IP.");
    return;
  }
  if (addr != me->addr) {
    zub_addr_t prev, cur;
    zub_addr_from_ipv4n(&prev, htonl(me->addr));
    zub_addr_from_ipv4n(&cur, htonl(addr));
    const std::string source = std::string("METHOD=") + (method ? method : "") +
                               (hostname ? std::string(" HOSTNAME=") + hostname : "");
    log_addr_has_changed(LOG_NOTICE, &prev, &cur, source.c_str());
    ip_address_changed(0);
  }
  zub_free(hostname);
}

void router_new_address_suggestion(const char *suggestion, const dir_connection_t *d_conn)
{
  zub_addr_t addr;
  if (zub_addr_parse(&addr, suggestion) < 0) {
    log_debug(LD_DIR, "Malformed X-Your-Address-Is header %s. Ignoring.", escaped(suggestion));
    return;
  }
  log_debug(LD_DIR, "Got X-Your-Address-Is: %s.", suggestion);
  const or_options_t *options = get_options();
  if (!server_mode(options)) {
    zub_addr_copy(&last_guessed_ip, &addr);
    return;
  }
  // Our own answer beats a directory's.
  uint32_t cur = router_hooks()->get_last_resolved_addr();
  if (cur || router_hooks()->resolve_my_address(LOG_INFO, options, &cur, nullptr, nullptr) == 0) {
    zub_addr_from_ipv4n(&last_guessed_ip, htonl(cur));
    return;
  }
  if (zub_addr_is_internal(&addr, 0))
    return;
  if (zub_addr_compare(&d_conn->base_.addr, &addr, CMP_EXACT) == 0) {
    log_debug(LD_DIR,
              "A directory server told us our IP address is %s, but they are just reporting "
              "their own IP address. Ignoring.",
              suggestion);
    return;
  }
  if (zub_addr_compare(&last_guessed_ip, &addr, CMP_EXACT) == 0)
    return;
  control_event_server_status(LOG_NOTICE, "EXTERNAL_ADDRESS ADDRESS=%s METHOD=DIRSERV",
                              suggestion);
  log_addr_has_changed(LOG_NOTICE, &last_guessed_ip, &addr, d_conn->base_.address);
  ip_address_changed(0);
  zub_addr_copy(&last_guessed_ip, &addr);
}

void consider_publishable_server(int force)
{
  const or_options_t *options = get_options();
  if (!server_mode(options))
    return;
  const int rebuilt = router_rebuild_descriptor(0);
  bool publishable = server_mode(options) && options->PublishServerDescriptor_ != NO_DIRINFO;
  if (publishable && !authdir_mode(options)) {
    publishable = router_get_advertised_or_port(options) &&
                  check_whether_orport_reachable(options) &&
                  (router_have_consensus_path() == CONSENSUS_PATH_INTERNAL ||
                   check_whether_dirport_reachable(options));
  }
  if (publishable) {
    set_server_advertised(1);
    if (rebuilt == 0)
      router_upload_dir_desc_to_dirservers(force);
  } else {
    set_server_advertised(0);
  }
}

void router_upload_dir_desc_to_dirservers(int force)
{
  const routerinfo_t *ri = router_get_my_routerinfo();
  if (!ri) {
    log_info(LD_GENERAL, "No descriptor; skipping upload");
    return;
  }
  const extrainfo_t *ei = router_get_my_extrainfo();
  const or_options_t *options = get_options();
  if (options->PublishServerDescriptor_ == NO_DIRINFO)
    return;
  if (!force && !desc_needs_upload)
    return;
  log_info(LD_OR, "Uploading relay descriptor to directory authorities%s",
           force ? " (forced)" : "");
  desc_needs_upload = false;
  const size_t desc_len = ri->cache_info.signed_descriptor_len;
  const size_t extra_len = ei ? ei->cache_info.signed_descriptor_len : 0;
  std::string body(ri->cache_info.signed_descriptor_body, desc_len);
  if (ei)
    body.append(ei->cache_info.signed_descriptor_body, extra_len);
  const uint8_t purpose = (options->PublishServerDescriptor_ & BRIDGE_DIRINFO)
                              ? ROUTER_PURPOSE_BRIDGE
                              : ROUTER_PURPOSE_GENERAL;
  post_to_dirservers(purpose, options->PublishServerDescriptor_, body, desc_len, extra_len);
}

void router_set_my_routerinfo(const routerinfo_t *ri)
{
  installed_routerinfo = ri;
}

void router_reset_warnings(void)
{
  warned_nonexistent_family.clear();
}

void router_desc_free_all(void)
{
  routerinfo_free(desc_routerinfo);
  extrainfo_free(desc_extrainfo);
  installed_routerinfo = nullptr;
  desc_clean_since = 0;
  desc_dirty_reason = INITIAL_DIRTY_REASON;
  desc_gen_reason = "uninitialized reason";
  desc_needs_upload = false;
  memset(&last_guessed_ip, 0, sizeof(last_guessed_ip));
  warned_nonexistent_family.clear();
  last_changed_bandwidth = 0;
  router_write_reset_for_test();
  selftest_reset_for_test();
}
