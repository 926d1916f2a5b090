// The directory client's launches: the server of a request, direct or
// tunnelled travel, the connection and the HTTP request it carries; the
// choice of server for the common fetches and uploads.
#include "feature/dircommon/dirclient.h"

#include <bsd/string.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "core/or/connection_edge.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "feature/client/entrynodes.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/http_response.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/rend/rendcommon.h"
#include "feature/stats/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/backtrace.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

dirclient_hooks_t hooks;

// The session group of tunnelled directory streams: no port uses it.
constexpr int SESSION_GROUP_DIRCONN = -2;

bool dirind_is_anon(dir_indirection_t indirection)
{
  return indirection == DIRIND_ANONYMOUS || indirection == DIRIND_ANON_DIRPORT;
}

bool ap_is_valid(const zub_addr_port_t *ap)
{
  return ap->port != 0 && !zub_addr_is_null(&ap->addr);
}

// The OR and directory addresses of `status` that the travel of the
// request may use; -1 (logged) when neither is usable.
int choose_address_routerstatus(const routerstatus_t *status, dir_indirection_t indirection,
                                zub_addr_port_t *use_or_ap, zub_addr_port_t *use_dir_ap)
{
  zub_addr_make_null(&use_or_ap->addr, AF_INET);
  use_or_ap->port = 0;
  zub_addr_make_null(&use_dir_ap->addr, AF_INET);
  use_dir_ap->port = 0;
  bool have_or = false;
  bool have_dir = false;
  if (indirection == DIRIND_ANONYMOUS) {
    // The last hop extends to the primary address: always IPv4.
    if (status->addr) {
      zub_addr_from_ipv4n(&use_or_ap->addr, htonl(status->addr));
      use_or_ap->port = status->or_port;
      have_or = true;
    }
  } else if (indirection == DIRIND_ONEHOP) {
    fascist_firewall_choose_address_rs(status, FIREWALL_OR_CONNECTION, 0, use_or_ap);
    have_or = ap_is_valid(use_or_ap);
  }
  // A relay may fall back on the directory port of a one-hop request.
  if (indirection == DIRIND_DIRECT_CONN || indirection == DIRIND_ANON_DIRPORT ||
      (indirection == DIRIND_ONEHOP && public_server_mode(get_options()))) {
    fascist_firewall_choose_address_rs(status, FIREWALL_DIR_CONNECTION, 0, use_dir_ap);
    have_dir = ap_is_valid(use_dir_ap);
  }
  if (have_or || have_dir)
    return 0;
  static bool logged_backtrace = false;
  log_info(LD_BUG,
           "Rejected all OR and Dir addresses from %s when launching an outgoing directory "
           "connection to: IPv4 %s OR %d Dir %d IPv6 %s OR %d Dir %d",
           routerstatus_describe(status), fmt_addr32(status->addr), status->or_port,
           status->dir_port, fmt_addr(&status->ipv6_addr), status->ipv6_orport,
           status->dir_port);
  if (!logged_backtrace) {
    log_backtrace_impl(LOG_INFO, LD_BUG, "Addresses came from", zub_log);
    logged_backtrace = true;
  }
  return -1;
}

// Fills the addresses and identity of `req` from its consensus entry; -1
// (logged) when the request may not go there.
int set_dir_from_routerstatus(directory_request_t *req)
{
  const routerstatus_t *status = req->routerstatus;
  const or_options_t *options = get_options();
  if (!node_get_by_id(status->identity_digest) && dirind_is_anon(req->indirection)) {
    log_info(LD_DIR,
             "Not sending anonymized request to directory '%s'; we don't have its router "
             "descriptor.",
             routerstatus_describe(status));
    return -1;
  }
  if (options->StrictNodes && options->ExcludeNodes &&
      routerset_contains_routerstatus(options->ExcludeNodes, status, -1)) {
    log_warn(LD_DIR,
             "Wanted to contact directory mirror %s for %s, but it's in our ExcludedNodes list "
             "and StrictNodes is set. Skipping. This choice might make your Zub not work.",
             routerstatus_describe(status), dir_conn_purpose_to_string(req->dir_purpose));
    return -1;
  }
  zub_addr_port_t or_ap;
  zub_addr_port_t dir_ap;
  if (choose_address_routerstatus(status, req->indirection, &or_ap, &dir_ap) < 0)
    return -1;
  directory_request_set_or_addr_port(req, &or_ap);
  directory_request_set_dir_addr_port(req, &dir_ap);
  directory_request_set_directory_id_digest(req, status->identity_digest);
  return 0;
}

// Whether the request goes tunnelled to the OR port, and why (for the
// warning of a client that may not connect directly).
bool should_use_begindir(const directory_request_t *req, const char **reason)
{
  const uint16_t or_port = req->or_addr_port.port;
  if (!req->dir_addr_port.port) {
    *reason = "(using begindir - directory with no DirPort)";
    return true;
  }
  if (!or_port) {
    *reason = "directory with unknown ORPort";
    return false;
  }
  if (req->indirection == DIRIND_DIRECT_CONN || req->indirection == DIRIND_ANON_DIRPORT) {
    *reason = "DirPort connection";
    return false;
  }
  if (req->indirection == DIRIND_ONEHOP) {
    if (!fascist_firewall_allows_address_addr(&req->or_addr_port.addr, or_port,
                                              FIREWALL_OR_CONNECTION, 0, 0)) {
      *reason = "ORPort not reachable";
      return false;
    }
    if (public_server_mode(get_options())) {
      *reason = "in relay mode";
      return false;
    }
  }
  *reason = "(using begindir)";
  return true;
}

void warn_no_port(bool begindir)
{
  static bool logged_backtrace = false;
  log_warn(LD_DIR, "Cannot make an outgoing %sconnection without a remote %sPort.",
           begindir ? "begindir " : "", begindir ? "OR" : "Dir");
  if (!logged_backtrace) {
    log_backtrace_impl(LOG_INFO, LD_BUG, "Address came from", zub_log);
    logged_backtrace = true;
  }
}

// The tunnelled half: a linked client stream, anonymous or one-hop.
void launch_linked(dir_connection_t *conn, directory_request_t *req, bool anonymized,
                   bool use_begindir)
{
  connection_t *base = &conn->base_;
  circuit_guard_state_t *guard_state = req->guard_state;
  req->guard_state = nullptr;
  if (anonymized) {
    // Circuits that carried such requests are worth keeping ready.
    if (use_begindir)
      rep_hist_note_used_internal(time(nullptr), 0, 1);
    else
      rep_hist_note_used_port(time(nullptr), base->port);
    // An anonymous circuit picks its own guard.
    if (zub_bug_if(guard_state != nullptr))
      entry_guard_cancel(&guard_state);
  }
  // Anonymous requests never share a circuit; one-hop ones share theirs
  // only with each other.
  const int iso_flags = anonymized ? ISOLATE_STREAM : ISOLATE_SESSION_GROUP;
  conn->guard_state = guard_state;
  entry_connection_t *linked = hooks.connection_ap_make_link.get_or(connection_ap_make_link)(
      base, base->address, base->port, conn->identity_digest, SESSION_GROUP_DIRCONN, iso_flags,
      use_begindir, !anonymized);
  if (!linked) {
    log_warn(LD_NET, "Making tunnel to dirserver failed.");
    connection_mark_for_close(base);
    return;
  }
  if (connection_add(base) < 0) {
    log_warn(LD_NET, "Unable to add connection for link to dirserver.");
    connection_mark_for_close(base);
    return;
  }
  base->state = DIR_CONN_STATE_CLIENT_SENDING;
  directory_send_command(conn, 0, req);
  connection_watch_events(base, watchable_events_t(READ_EVENT | WRITE_EVENT));
  connection_start_reading(ENTRY_TO_CONN(linked));
}

// The direct half: TCP to the directory port, or to the HTTP proxy.
void launch_direct(dir_connection_t *conn, directory_request_t *req)
{
  connection_t *base = &conn->base_;
  const or_options_t *options = get_options();
  zub_addr_t addr;
  zub_addr_copy(&addr, &base->addr);
  uint16_t port = base->port;
  if (options->HTTPProxy) {
    zub_addr_copy(&addr, &options->HTTPProxyAddr);
    port = options->HTTPProxyPort;
  }
  // A direct request never picked a directory guard.
  if (zub_bug_if(req->guard_state != nullptr))
    entry_guard_cancel(&req->guard_state);
  int socket_error = 0;
  switch (hooks.connection_connect.get_or(connection_connect)(base, base->address, &addr, port,
                                                              &socket_error)) {
    case -1: connection_mark_for_close(base); return;
    case 1: base->state = DIR_CONN_STATE_CLIENT_SENDING; [[fallthrough]];
    case 0:
      // Queued now; a connect still in progress sends it once it completes.
      directory_send_command(conn, 1, req);
      connection_watch_events(base, watchable_events_t(READ_EVENT | WRITE_EVENT));
      return;
    default: return;
  }
}

// The consensus entry of a configured authority of any kind; for the
// uploads, which address the authority itself.
const routerstatus_t *dir_server_status(const dir_server_t *ds)
{
  return &ds->fake_status;
}

// Directory guards serve the one-hop fetches of a client that keeps to the
// usual directory information.
bool should_use_directory_guards(const or_options_t *options)
{
  if (public_server_mode(options) || !options->UseEntryGuards)
    return false;
  return !(options->DownloadExtraInfo || options->FetchDirInfoEarly ||
           options->FetchDirInfoExtraEarly || options->FetchUselessDescriptors);
}

const routerstatus_t *pick_generic_dirserver(dirinfo_type_t type, int pds_flags,
                                             uint8_t dir_purpose,
                                             circuit_guard_state_t **guard_state_out)
{
  const or_options_t *options = get_options();
  const routerstatus_t *rs = nullptr;
  if (options->UseBridges)
    log_warn(LD_BUG, "Called when we have UseBridges set.");
  if (should_use_directory_guards(options)) {
    const node_t *node =
        hooks.guards_choose_dirguard.get_or(guards_choose_dirguard)(dir_purpose, guard_state_out);
    if (node)
      rs = node->rs;
    // A guard we cannot address is no guard of this request.
    if (!rs && *guard_state_out)
      entry_guard_cancel(guard_state_out);
  } else {
    rs = router_pick_directory_server(type, pds_flags);
  }
  if (!rs) {
    log_info(LD_DIR, "No router found for %s; falling back to dirserver list.",
             dir_conn_purpose_to_string(dir_purpose));
    rs = router_pick_fallback_dirserver(type, pds_flags);
  }
  return rs;
}

// What kind of directory information a fetch of `dir_purpose` needs;
// NO_DIRINFO (after a warning) for a purpose that fetches none.
dirinfo_type_t dir_fetch_type(int dir_purpose, int router_purpose, const char *resource)
{
  const bool bridge = router_purpose == ROUTER_PURPOSE_BRIDGE;
  switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_EXTRAINFO:
      return dirinfo_type_t(EXTRAINFO_DIRINFO | (bridge ? BRIDGE_DIRINFO : V3_DIRINFO));
    case DIR_PURPOSE_FETCH_SERVERDESC: return bridge ? BRIDGE_DIRINFO : V3_DIRINFO;
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
    case DIR_PURPOSE_FETCH_CERTIFICATE: return V3_DIRINFO;
    case DIR_PURPOSE_FETCH_CONSENSUS:
      return resource && !strcmp(resource, "microdesc")
                 ? dirinfo_type_t(V3_DIRINFO | MICRODESC_DIRINFO)
                 : V3_DIRINFO;
    case DIR_PURPOSE_FETCH_MICRODESC: return MICRODESC_DIRINFO;
    default: log_warn(LD_BUG, "Unexpected purpose %d", dir_purpose); return NO_DIRINFO;
  }
}

// Launches one fetch of `resource` and frees its request.
void launch_fetch(directory_request_t *req, int router_purpose, const char *resource,
                  circuit_guard_state_t *guard_state)
{
  directory_request_set_router_purpose(req, uint8_t(router_purpose));
  directory_request_set_resource(req, resource);
  if (req->dir_purpose == DIR_PURPOSE_FETCH_CONSENSUS)
    dir_consensus_request_set_additional_headers(req, resource);
  if (guard_state)
    directory_request_set_guard_state(req, guard_state);
  directory_initiate_request(req);
  directory_request_free(req);
}

// Asks a bridge for which we hold a descriptor.
void fetch_from_bridge(int dir_purpose, int router_purpose, const char *resource)
{
  circuit_guard_state_t *guard_state = nullptr;
  const node_t *node = hooks.guards_choose_dirguard.get_or(guards_choose_dirguard)(
      uint8_t(dir_purpose), &guard_state);
  if (!node || !node->ri) {
    if (guard_state)
      entry_guard_cancel(&guard_state);
    log_notice(LD_DIR, "Ignoring directory request, since no bridge nodes are available yet.");
    return;
  }
  // A bridge is always reached on its OR port, any address the rules allow.
  zub_addr_port_t or_ap;
  fascist_firewall_choose_address_node(node, FIREWALL_OR_CONNECTION, 0, &or_ap);
  directory_request_t *req = directory_request_new(uint8_t(dir_purpose));
  directory_request_set_or_addr_port(req, &or_ap);
  directory_request_set_directory_id_digest(req, node->ri->cache_info.identity_digest);
  launch_fetch(req, router_purpose, resource, guard_state);
}

// "V3", "Bridge" or both, for a warning about authority kinds.
std::string authority_type_text(dirinfo_type_t type)
{
  std::string text;
  if (type & V3_DIRINFO)
    text = "V3";
  if (type & BRIDGE_DIRINFO)
    text += text.empty() ? "Bridge" : ", Bridge";
  return text.empty() ? "[Not an authority]" : text;
}

// Text cut to what a buffer of `size` bytes holds with its NUL.
std::string bounded(std::string text, size_t size)
{
  if (text.size() >= size)
    text.resize(size - 1);
  return text;
}

std::string consensus_url(const char *resource)
{
  const bool plain = !resource || !strcmp(resource, "ns");
  smartlist_t *ids = smartlist_new();
  for (dir_server_t *ds : smartlist_range<dir_server_t>(router_get_trusted_dir_servers())) {
    if (!(ds->type & V3_DIRINFO))
      continue;
    // The first bytes of each authority's voting identity: the server may
    // answer with a consensus that enough of them signed.
    constexpr size_t PREFIX_LEN = 3;
    char *hex = static_cast<char *>(zub_malloc(2 * PREFIX_LEN + 1));
    base16_encode(hex, 2 * PREFIX_LEN + 1, ds->v3_identity_digest, PREFIX_LEN);
    smartlist_add(ids, hex);
  }
  smartlist_sort_strings(ids);
  char *joined = smartlist_join_strings(ids, "+", 0, nullptr);
  std::string url = std::string("/zub/status-vote/current/consensus") + (plain ? "" : "-") +
                    (plain ? "" : resource) + "/" + joined + ".z";
  zub_free(joined);
  SMARTLIST_FOREACH(ids, char *, hex, zub_free(hex));
  smartlist_free(ids);
  return url;
}

}  // namespace

dirclient_hooks_t *dirclient_hooks(void)
{
  return &hooks;
}

void dirclient_hooks_reset(void)
{
  hooks = dirclient_hooks_t{};
}

namespace {

// Makes the connection of `req` and queues the request; false (logged)
// when the request may not or cannot go out.
bool launch(directory_request_t *req)
{
  if (req->routerstatus) {
    // A consensus entry names the server: addresses set by hand would be
    // overwritten.
    zub_expect(!req->or_addr_port.port && !req->dir_addr_port.port &&
               zub_digest_is_zero(req->digest));
    if (set_dir_from_routerstatus(req) < 0)
      return false;
  }
  const or_options_t *options = get_options();
  const char *begindir_reason = nullptr;
  const bool use_begindir = should_use_begindir(req, &begindir_reason);
  const bool anonymized = dirind_is_anon(req->indirection);
  const zub_addr_port_t *target = use_begindir ? &req->or_addr_port : &req->dir_addr_port;

  log_debug(LD_DIR, "anonymized %d, use_begindir %d.", int(anonymized), int(use_begindir));
  log_debug(LD_DIR, "Initiating %s", dir_conn_purpose_to_string(req->dir_purpose));
  if (purpose_needs_anonymity(req->dir_purpose, req->router_purpose, req->resource))
    zub_require(anonymized || rend_non_anonymous_mode_enabled(options));

  if (!use_begindir) {
    if (directory_must_use_begindir(options)) {
      log_warn(LD_BUG, "Client could not use begindir connection: %s", begindir_reason);
      return false;
    }
    if (!anonymized && !options->HTTPProxy && (options->Socks4Proxy || options->Socks5Proxy)) {
      log_warn(LD_DIR, "Cannot connect to a directory server through a SOCKS proxy!");
      return false;
    }
  }
  // Also a bridge whose every address the reachable-address rules refuse:
  // the bridge fetch then names no port at all.
  if (!ap_is_valid(target)) {
    warn_no_port(use_begindir);
    return false;
  }

  dir_connection_t *conn = dir_connection_new(zub_addr_family(&target->addr));
  connection_t *base = &conn->base_;
  zub_addr_copy(&base->addr, &target->addr);
  base->port = target->port;
  base->address = zub_addr_to_str_dup(&target->addr);
  memcpy(conn->identity_digest, req->digest, DIGEST_LEN);
  base->purpose = req->dir_purpose;
  conn->router_purpose = req->router_purpose;
  base->state = DIR_CONN_STATE_CONNECTING;
  conn->dirconn_direct = !anonymized;
  // A request names one generation of onion service at most.
  zub_expect(!(req->rend_query && req->hs_ident));
  if (req->rend_query)
    conn->rend_data = rend_data_dup(req->rend_query);
  if (req->hs_ident)
    conn->hs_ident = hs_ident_dir_conn_dup(req->hs_ident);
  if (anonymized || use_begindir)
    launch_linked(conn, req, anonymized, use_begindir);
  else
    launch_direct(conn, req);
  return true;
}

}  // namespace

// ---- Launching ----

void dirclient_initiate_request(directory_request_t *req)
{
  zub_require(req);
  // Refused before any connection: the guard waits for no outcome.
  if (!launch(req) && req->guard_state)
    entry_guard_cancel(&req->guard_state);
}

void dirclient_get_from_dirserver(int dir_purpose, int router_purpose, const char *resource,
                                  int pds_flags, download_want_authority_t want_authority)
{
  const or_options_t *options = get_options();
  const dirinfo_type_t type = dir_fetch_type(dir_purpose, router_purpose, resource);
  if (type == NO_DIRINFO || !options->FetchServerDescriptors)
    return;
  const bool prefer_authority =
      directory_fetches_from_authorities(options) || want_authority == DL_WANT_AUTHORITY;
  const bool needs_anonymity =
      purpose_needs_anonymity(uint8_t(dir_purpose), uint8_t(router_purpose), resource);
  bool get_via_zub = needs_anonymity;
  circuit_guard_state_t *guard_state = nullptr;
  const routerstatus_t *rs = nullptr;

  if (!get_via_zub) {
    if (options->UseBridges && !(type & BRIDGE_DIRINFO)) {
      fetch_from_bridge(dir_purpose, router_purpose, resource);
      return;
    }
    if (prefer_authority || (type & BRIDGE_DIRINFO)) {
      rs = router_pick_trusteddirserver(type, pds_flags);
      constexpr int BUSY_FLAGS = PDS_NO_EXISTING_SERVERDESC_FETCH | PDS_NO_EXISTING_MICRODESC_FETCH;
      if (!rs && (pds_flags & BUSY_FLAGS)) {
        // None free, or none at all? Only the second is worth a fallback.
        if (router_pick_trusteddirserver(type, pds_flags & ~BUSY_FLAGS)) {
          log_debug(LD_DIR, "Deferring serverdesc fetch: all authorities are in use.");
          return;
        }
      }
    }
    if (!rs && !(type & BRIDGE_DIRINFO)) {
      rs = pick_generic_dirserver(type, pds_flags, uint8_t(dir_purpose), &guard_state);
      if (!rs)
        get_via_zub = true;  // the last resort
    }
  }
  if (get_via_zub)
    rs = router_pick_directory_server(type, pds_flags | PDS_SKIP_FIREWALL_CHECK);

  if (!rs) {
    if (guard_state)
      entry_guard_cancel(&guard_state);
    log_notice(LD_DIR,
               "While fetching directory info, no running dirservers known. Will try again "
               "later. (purpose %d)",
               dir_purpose);
    if (!needs_anonymity)
      directory_all_unreachable(time(nullptr));
    return;
  }
  directory_request_t *req = directory_request_new(uint8_t(dir_purpose));
  directory_request_set_routerstatus(req, rs);
  directory_request_set_indirection(req, get_via_zub ? DIRIND_ANONYMOUS : DIRIND_ONEHOP);
  launch_fetch(req, router_purpose, resource, guard_state);
}

void dirclient_request_to_routerstatus(int dir_purpose, const routerstatus_t *rs,
                                       const char *resource)
{
  directory_request_t *req = directory_request_new(uint8_t(dir_purpose));
  directory_request_set_routerstatus(req, rs);
  directory_request_set_resource(req, resource);
  directory_initiate_request(req);
  directory_request_free(req);
}

void dirclient_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload, size_t payload_len,
                                  size_t extrainfo_len)
{
  const or_options_t *options = get_options();
  const bool exclude_self =
      dir_purpose == DIR_PURPOSE_UPLOAD_VOTE || dir_purpose == DIR_PURPOSE_UPLOAD_SIGNATURES;
  bool found = false;
  for (dir_server_t *ds : smartlist_range<dir_server_t>(router_get_trusted_dir_servers())) {
    if (!(type & ds->type))
      continue;
    // Our own vote or signatures are already where they belong.
    if (exclude_self && router_digest_is_me(ds->digest)) {
      found = true;
      continue;
    }
    const routerstatus_t *rs = dir_server_status(ds);
    if (options->StrictNodes && options->ExcludeNodes &&
        routerset_contains_routerstatus(options->ExcludeNodes, rs, -1)) {
      log_warn(LD_DIR,
               "Wanted to contact authority '%s' for %s, but it's in our ExcludedNodes list "
               "and StrictNodes is set. Skipping.",
               ds->nickname ? ds->nickname : ds->description,
               dir_conn_purpose_to_string(dir_purpose));
      continue;
    }
    found = true;
    if (dir_purpose == DIR_PURPOSE_UPLOAD_SERVERDESC)
      ds->has_accepted_serverdesc = 0;
    size_t upload_len = payload_len;
    if (extrainfo_len && router_supports_extrainfo(ds->digest, 1)) {
      upload_len += extrainfo_len;
      log_info(LD_DIR, "Uploading an extrainfo too (length %d)", int(extrainfo_len));
    }
    dir_indirection_t indirection;
    if (purpose_needs_anonymity(dir_purpose, router_purpose, nullptr))
      indirection = DIRIND_ANONYMOUS;
    else if (fascist_firewall_allows_dir_server(ds, FIREWALL_DIR_CONNECTION, 0))
      indirection = DIRIND_DIRECT_CONN;
    else if (fascist_firewall_allows_dir_server(ds, FIREWALL_OR_CONNECTION, 0))
      indirection = DIRIND_ONEHOP;
    else
      indirection = DIRIND_ANONYMOUS;
    directory_request_t *req = directory_request_new(dir_purpose);
    directory_request_set_routerstatus(req, rs);
    directory_request_set_router_purpose(req, router_purpose);
    directory_request_set_indirection(req, indirection);
    directory_request_set_payload(req, payload, upload_len);
    directory_initiate_request(req);
    directory_request_free(req);
  }
  if (!found)
    log_warn(LD_DIR,
             "Publishing server descriptor to directory authorities of type '%s', but no "
             "authorities of that type listed!",
             authority_type_text(type).c_str());
}

void dirclient_get_from_all_authorities(uint8_t dir_purpose, uint8_t router_purpose,
                                        const char *resource)
{
  zub_require(dir_purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ||
              dir_purpose == DIR_PURPOSE_FETCH_DETACHED_SIGNATURES);
  for (dir_server_t *ds : smartlist_range<dir_server_t>(router_get_trusted_dir_servers())) {
    if (router_digest_is_me(ds->digest) || !(ds->type & V3_DIRINFO))
      continue;
    directory_request_t *req = directory_request_new(dir_purpose);
    directory_request_set_routerstatus(req, dir_server_status(ds));
    directory_request_set_router_purpose(req, router_purpose);
    directory_request_set_resource(req, resource);
    directory_initiate_request(req);
    directory_request_free(req);
  }
}

int directories_have_accepted_server_descriptor(void)
{
  const dirinfo_type_t publish = get_options()->PublishServerDescriptor_;
  for (dir_server_t *ds : smartlist_range<dir_server_t>(router_get_trusted_dir_servers()))
    if ((ds->type & publish) && ds->has_accepted_serverdesc)
      return 1;
  return 0;
}

int directory_conn_is_self_reachability_test(const dir_connection_t *conn)
{
  if (!conn->requested_resource || strncmp(conn->requested_resource, "authority", 9))
    return 0;
  const routerinfo_t *me = router_get_my_routerinfo();
  return me && router_digest_is_me(conn->identity_digest) &&
         zub_addr_is_v4(&conn->base_.addr) && zub_addr_to_ipv4h(&conn->base_.addr) == me->addr &&
         me->dir_port == conn->base_.port;
}

// ---- HTTP requests ----

void directory_send_command(dir_connection_t *conn, int direct, const directory_request_t *req)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  const int purpose = req->dir_purpose;
  const char *resource = req->resource;
  const char *payload = req->payload;
  const or_options_t *options = get_options();

  zub_free(conn->requested_resource);
  if (resource)
    conn->requested_resource = zub_strdup(resource);

  std::string decorated = base->address;
  if (decorated.find(':') != std::string::npos && decorated[0] != '[')
    decorated = "[" + decorated + "]";
  const std::string host = bounded(
      base->port == 80 ? decorated : decorated + ":" + std::to_string(base->port), 128);

  std::string headers;
  if (req->if_modified_since) {
    char when[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(when, req->if_modified_since);
    headers += std::string("If-Modified-Since: ") + when + "\r\n";
  }
  std::string proxy;
  if (direct && options->HTTPProxy) {
    proxy = bounded("http://" + host, 256);
    if (const char *authenticator = options->HTTPProxyAuthenticator) {
      char *base64 = alloc_http_authenticator(authenticator);
      if (!base64)
        log_warn(LD_BUG, "Encoding http authenticator failed");
      else
        headers += std::string("Proxy-Authorization: Basic ") + base64 + "\r\n";
      zub_free(base64);
    }
  }
  if (!dirind_is_anon(req->indirection)) {
    char *accept = directory_accept_encoding_value();
    headers += std::string("Accept-Encoding: ") + accept + "\r\n";
    zub_free(accept);
  }
  for (const config_line_t *h = req->additional_headers; h; h = h->next)
    headers += std::string(h->key) + h->value + "\r\n";

  const char *method = "GET";
  std::string url;
  switch (purpose) {
    case DIR_PURPOSE_FETCH_CONSENSUS:
      zub_require(!payload);
      url = consensus_url(resource);
      log_info(LD_DIR, "Downloading consensus from %s using %s", host.c_str(), url.c_str());
      break;
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      zub_require(resource && !payload);
      url = std::string("/zub/keys/") + resource;
      break;
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
      zub_require(resource && !payload);
      url = std::string("/zub/status-vote/next/") + resource + ".z";
      break;
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      zub_require(!resource && !payload);
      url = "/zub/status-vote/next/consensus-signatures.z";
      break;
    case DIR_PURPOSE_FETCH_SERVERDESC:
      zub_require(resource);
      url = std::string("/zub/server/") + resource;
      break;
    case DIR_PURPOSE_FETCH_EXTRAINFO:
      zub_require(resource);
      url = std::string("/zub/extra/") + resource;
      break;
    case DIR_PURPOSE_FETCH_MICRODESC:
      zub_require(resource);
      url = std::string("/zub/micro/") + resource;
      break;
    case DIR_PURPOSE_UPLOAD_SERVERDESC: {
      zub_require(!resource && payload);
      method = "POST";
      url = "/zub/";
      const char *why = router_get_descriptor_gen_reason();
      headers += std::string("X-Desc-Gen-Reason: ") + (why ? why : "for no reason at all") + "\r\n";
      break;
    }
    case DIR_PURPOSE_UPLOAD_VOTE:
      zub_require(!resource && payload);
      method = "POST";
      url = "/zub/post/vote";
      break;
    case DIR_PURPOSE_UPLOAD_SIGNATURES:
      zub_require(!resource && payload);
      method = "POST";
      url = "/zub/post/consensus-signature";
      break;
    case DIR_PURPOSE_FETCH_RENDDESC_V2:
      zub_require(resource && strlen(resource) <= 32 && !payload);
      url = std::string("/zub/rendezvous2/") + resource;
      break;
    case DIR_PURPOSE_UPLOAD_RENDDESC_V2:
      zub_require(!resource && payload);
      method = "POST";
      url = "/zub/rendezvous2/publish";
      break;
    case DIR_PURPOSE_FETCH_HSDESC:
      zub_require(resource && strlen(resource) <= 43 && !payload);
      url = std::string("/zub/hs/3/") + resource;
      break;
    case DIR_PURPOSE_UPLOAD_HSDESC:
      zub_require(resource && payload);
      method = "POST";
      url = std::string("/zub/hs/") + resource + "/publish";
      break;
    default: zub_require_unreached();
  }

  if (direct && proxy.size() + url.size() >= 4096)
    log_warn(LD_BUG,
             "Some HTTP proxies do not like URLs longer than 4095 bytes, and this one is %d "
             "bytes long: %s%s",
             int(proxy.size() + url.size()), proxy.c_str(), url.c_str());
  if (!strcmp(method, "POST") || payload)
    headers += "Content-Length: " + std::to_string(payload ? req->payload_len : 0) + "\r\n";
  const std::string line = bounded(std::string(method) + " " + proxy, 8192);
  const std::string rest = bounded(" HTTP/1.0\r\nHost: " + host + "\r\n" + headers + "\r\n", 8192);
  connection_buf_add(line.data(), line.size(), base);
  connection_buf_add(url.data(), url.size(), base);
  connection_buf_add(rest.data(), rest.size(), base);
  size_t total = line.size() + url.size() + rest.size();
  if (payload) {
    connection_buf_add(payload, req->payload_len, base);
    total += req->payload_len;
  }
  log_debug(LD_DIR,
            "Sent request to directory server '%s:%d': (purpose: %d, request size: %zu, payload "
            "size: %zu)",
            base->address, base->port, base->purpose, total, payload ? req->payload_len : 0);
}

void dir_consensus_request_set_additional_headers(directory_request_t *req, const char *resource)
{
  constexpr time_t DEFAULT_IF_MODIFIED_SINCE_DELAY = 180;
  const time_t max_age_for_diff =
      time_t(3600) *
      networkstatus_get_param(nullptr, "try-diff-for-consensus-newer-than", 72, 0, 8192);
  const int flav = resource ? networkstatus_parse_flavor_name(resource) : FLAV_NS;
  time_t if_modified_since = 0;
  const uint8_t *diff_from = nullptr;
  if (flav != -1) {
    const networkstatus_t *v = networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t(flav));
    if (v) {
      // With very short voting intervals, half of one is soon enough.
      time_t delay = DEFAULT_IF_MODIFIED_SINCE_DELAY;
      if (v->fresh_until > v->valid_after && delay > (v->fresh_until - v->valid_after) / 2)
        delay = (v->fresh_until - v->valid_after) / 2;
      if_modified_since = v->valid_after + delay;
      if (v->valid_after >= approx_time() - max_age_for_diff)
        diff_from = v->digest_sha3_as_signed;
    }
  } else if (const cached_dir_t *cd = dirserv_get_consensus(resource)) {
    // A flavour we only cache: its publication time is all we know of it.
    if_modified_since = cd->published + DEFAULT_IF_MODIFIED_SINCE_DELAY;
    if (cd->published >= approx_time() - max_age_for_diff)
      diff_from = cd->digest_sha3_as_signed;
  }
  if (if_modified_since > 0)
    directory_request_set_if_modified_since(req, if_modified_since);
  if (diff_from) {
    char hex[2 * DIGEST256_LEN + 1];
    base16_encode(hex, sizeof(hex), diff_from, DIGEST256_LEN);
    directory_request_add_header(req, "X-Or-Diff-From-Consensus: ", hex);
  }
}
