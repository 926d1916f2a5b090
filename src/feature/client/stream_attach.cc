// Rewriting and classifying a client stream's destination, and the list of
// decisions that answers, refuses or queues it for a circuit.
#include "feature/client/stream_attach.h"

#include <bsd/string.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "feature/client/addressmap.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_client.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/rend/rendcommon.h"
#include "feature/stats/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

stream_attach_hooks_t hooks;

constexpr size_t ADDRESS_BUF = 256;  // the request's address buffer

struct rewrite_result_t {
  char orig_address[ADDRESS_BUF];
  int automap;
  addressmap_entry_source_t exit_source;
  time_t map_expires;
  int end_reason;
  int should_close;
};

void bad_hostname_event(const char *address)
{
  control_event_client_status(LOG_WARN, "SOCKS_BAD_HOSTNAME HOSTNAME=%s", escaped(address));
}

// The rewrite stage: address-map rules, automapping and cached answers.
void connection_ap_handshake_rewrite(entry_connection_t *conn, rewrite_result_t *out)
{
  socks_request_t *socks = conn->socks_request;
  const or_options_t *options = get_options();
  memset(out, 0, sizeof(*out));
  out->exit_source = ADDRMAPSRC_NONE;
  out->map_expires = std::numeric_limits<time_t>::max();

  zub_strlower(socks->address);
  strlcpy(out->orig_address, socks->address, sizeof(out->orig_address));
  log_debug(LD_APP, "Client asked for %s:%d", safe_str_client(socks->address), socks->port);

  if (!strcmpend(socks->address, ".exit")) {
    log_warn(LD_APP, "The  \".exit\" notation is disabled in Zub due to security risks.");
    bad_hostname_event(socks->address);
    out->end_reason = END_STREAM_REASON_ZUBPROTOCOL;
    out->should_close = 1;
    return;
  }
  if (!conn->original_dest_address)
    conn->original_dest_address = zub_strdup(socks->address);

  if (socks->command != SOCKS_CMD_RESOLVE_PTR) {
    if (addressmap_rewrite(socks->address, sizeof(socks->address), REWRITE_USE_MAPADDRESS,
                           &out->map_expires, &out->exit_source))
      control_event_stream_status(conn, STREAM_EVENT_REMAP, REMAP_STREAM_SOURCE_CACHE);
  }

  zub_addr_t literal;
  if (socks->command == SOCKS_CMD_RESOLVE && zub_addr_parse(&literal, socks->address) < 0 &&
      options->AutomapHostsOnResolve) {
    out->automap = addressmap_address_should_automap(socks->address, options);
    if (out->automap) {
      const entry_port_cfg_t &cfg = conn->entry_cfg;
      int type = RESOLVED_TYPE_IPV4;
      if (socks->socks_version != 4 &&
          (!cfg.ipv4_traffic || (cfg.ipv6_traffic && cfg.prefer_ipv6) || cfg.prefer_ipv6_virtaddr))
        type = RESOLVED_TYPE_IPV6;
      const char *virt = addressmap_register_virtual_address(type, zub_strdup(socks->address));
      if (!virt) {
        log_warn(LD_APP, "Unable to automap address %s", escaped_safe_str(socks->address));
        out->end_reason = END_STREAM_REASON_INTERNAL;
        out->should_close = 1;
        return;
      }
      log_info(LD_APP, "Automapping %s to %s", escaped_safe_str_client(socks->address),
               safe_str_client(virt));
      strlcpy(socks->address, virt, sizeof(socks->address));
    }
  }

  if (socks->command == SOCKS_CMD_RESOLVE_PTR) {
    unsigned flags = 0;
    if (conn->entry_cfg.use_cached_ipv4_answers)
      flags |= REWRITE_USE_IPV4_DNS;
    if (conn->entry_cfg.use_cached_ipv6_answers)
      flags |= REWRITE_USE_IPV6_DNS;
    if (addressmap_rewrite_reverse(socks->address, sizeof(socks->address), flags,
                                   &out->map_expires)) {
      char *found = zub_strdup(socks->address);
      zub_snprintf(socks->address, sizeof(socks->address), "REVERSE[%s]", out->orig_address);
      connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_HOSTNAME, strlen(found),
                                             reinterpret_cast<const uint8_t *>(found), -1,
                                             out->map_expires);
      zub_free(found);
      out->end_reason = END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;
      out->should_close = 1;
      return;
    }
    zub_addr_t addr;
    if (options->ClientDNSRejectInternalAddresses &&
        zub_addr_parse_PTR_name(&addr, socks->address, AF_UNSPEC, 1) == 1 &&
        zub_addr_is_internal(&addr, 0)) {
      connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1, -1);
      out->end_reason =
          END_STREAM_REASON_SOCKS_PROTOCOL | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;
      out->should_close = 1;
      return;
    }
  }

  if (socks->command != SOCKS_CMD_RESOLVE_PTR && !out->automap) {
    unsigned flags = REWRITE_USE_AUTOMAP | REWRITE_USE_TRACKEXIT;
    if (conn->entry_cfg.use_cached_ipv4_answers)
      flags |= REWRITE_USE_IPV4_DNS;
    if (conn->entry_cfg.use_cached_ipv6_answers)
      flags |= REWRITE_USE_IPV6_DNS;
    addressmap_entry_source_t source = ADDRMAPSRC_NONE;
    if (addressmap_rewrite(socks->address, sizeof(socks->address), flags, &out->map_expires,
                           &source)) {
      control_event_stream_status(conn, STREAM_EVENT_REMAP, REMAP_STREAM_SOURCE_CACHE);
      if (out->exit_source == ADDRMAPSRC_NONE)
        out->exit_source = source;
    }
  }

  if (!out->automap && address_is_in_virtual_range(socks->address)) {
    log_warn(LD_APP, "Missing mapping for virtual address '%s'. Refusing.",
             safe_str_client(socks->address));
    out->end_reason = END_STREAM_REASON_INTERNAL;
    out->should_close = 1;
  }
}

int refuse(entry_connection_t *conn, int reason)
{
  connection_mark_unattached_ap(conn, reason);
  return -1;
}

// An address ending in ".exit" after the rewrite names the exit: the relay
// to use, and either the host behind it or that relay's own address.
int handle_exit_hostname(entry_connection_t *conn, const rewrite_result_t &rr)
{
  socks_request_t *socks = conn->socks_request;
  const or_options_t *options = get_options();
  if (rr.exit_source == ADDRMAPSRC_AUTOMAP) {
    log_warn(LD_APP, "Stale automapped address for '%s.exit'. Refusing.",
             safe_str_client(socks->address));
    bad_hostname_event(socks->address);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_ZUBPROTOCOL);
    zub_unreachable();
    return -1;
  }
  if (rr.exit_source == ADDRMAPSRC_DNS || rr.exit_source == ADDRMAPSRC_NONE) {
    log_warn(LD_BUG, "Address '%s.exit', with impossible source for the .exit part. Refusing.",
             safe_str_client(socks->address));
    bad_hostname_event(socks->address);
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }
  const routerset_t *excluded =
      options->StrictNodes ? options->ExcludeExitNodesUnion_ : options->ExcludeExitNodes;
  const node_t *node = nullptr;
  char *dot = strrchr(socks->address, '.');
  if (dot) {
    if (!dot[1]) {
      log_warn(LD_APP, "Malformed exit address '%s.exit'. Refusing.",
               safe_str_client(socks->address));
      bad_hostname_event(socks->address);
      return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
    }
    zub_free(conn->chosen_exit_name);
    conn->chosen_exit_name = zub_strdup(dot + 1);
    node = node_get_by_nickname(conn->chosen_exit_name, 0);
    if (rr.exit_source == ADDRMAPSRC_TRACKEXIT)
      conn->chosen_exit_retries = 5;
    *dot = '\0';
  } else {
    zub_free(conn->chosen_exit_name);
    conn->chosen_exit_name = zub_strdup(socks->address);
    node = node_get_by_nickname(conn->chosen_exit_name, 0);
    if (node)
      node_get_address_string(node, socks->address, sizeof(socks->address));
  }
  if (!node) {
    log_warn(LD_APP, "Unrecognized relay in exit address '%s.exit'. Refusing.",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }
  if (excluded && routerset_contains_node(excluded, node)) {
    log_warn(LD_APP, "Excluded relay in exit address '%s.exit'. Refusing.",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }
  return 0;
}

// A previous-generation stream gets its query (with the cookie of a
// configured authorization): 1 when a usable descriptor is cached, 0 when
// one must be fetched, -1 when the stream was refused.
int v2_stream_query(entry_connection_t *conn)
{
  const char *address = conn->socks_request->address;
  uint8_t cookie[REND_DESC_COOKIE_LEN];
  int auth_type = REND_NO_AUTH;
  const bool authorized = hooks.rend_client_authorization(address, cookie, &auth_type) == 1;
  if (authorized)
    log_info(LD_REND, "Using previously configured client authorization for hidden service "
                      "request.");
  edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);
  if (edge->rend_data)
    connection_hooks()->rend_data_free_(edge->rend_data);
  edge->rend_data = hooks.rend_data_client_create(
      address, authorized ? reinterpret_cast<const char *>(cookie) : nullptr, auth_type);
  memwipe(cookie, 0, sizeof(cookie));
  if (!edge->rend_data)
    return refuse(conn, END_STREAM_REASON_INTERNAL);
  log_info(LD_REND, "Got a hidden service request for ID '%s'", safe_str_client(address));

  const int cached = hooks.rend_client_cached_desc_usable(address);
  if (cached >= 0)
    return cached;
  if (cached == -EINVAL) {
    log_warn(LD_BUG, "Invalid service name '%s'", safe_str_client(address));
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }
  if (cached == -ENOENT) {
    log_info(LD_REND, "No descriptor found in our cache for %s. Fetching.",
             safe_str_client(address));
    return 0;
  }
  log_warn(LD_REND, "Unknown cache lookup error %d", cached);
  return refuse(conn, END_STREAM_REASON_INTERNAL);
}

// A current-generation stream gets its service's identifier: 1 when a
// usable descriptor is cached, 0 when one must be fetched, -1 when the
// stream was refused.
int v3_stream_ident(entry_connection_t *conn, ed25519_public_key_t *identity_pk)
{
  const char *address = conn->socks_request->address;
  if (hs_parse_address(address, identity_pk, nullptr, nullptr) < 0) {
    log_warn(LD_GENERAL, "failed to parse hs address");
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }
  edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);
  if (edge->hs_ident)
    connection_hooks()->hs_ident_edge_conn_free_(edge->hs_ident);
  edge->hs_ident = hooks.hs_ident_edge_conn_new(identity_pk);

  const int cached = hooks.hs_client_cached_desc_usable(identity_pk);
  if (cached < 0) {
    log_info(LD_REND, "No descriptor found in our cache for %s. Fetching.",
             safe_str_client(address));
    return 0;
  }
  const bool usable = cached == 1;
  log_info(LD_REND, "Found %s descriptor in cache for %s. %s.", usable ? "usable" : "unusable",
           safe_str_client(address), usable ? "Not fetching." : "Refecting.");
  return usable ? 1 : 0;
}

// Onion addresses: refused where the listener or the request cannot have
// them; the stream then waits for its service's descriptor, or for its
// circuits when a usable one is cached.
int connection_ap_handle_onion(entry_connection_t *conn, origin_circuit_t *circ,
                               hostname_type_t type)
{
  socks_request_t *socks = conn->socks_request;
  connection_t *base = ENTRY_TO_CONN(conn);
  if (!conn->entry_cfg.onion_traffic) {
    log_warn(LD_APP, "Onion address %s requested from a port with .onion disabled",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  if (SOCKS_COMMAND_IS_RESOLVE(socks->command)) {
    log_warn(LD_APP, "Resolve requests to hidden services not allowed. Failing.");
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1, -1);
    return refuse(conn,
                  END_STREAM_REASON_SOCKS_PROTOCOL | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  }
  if (circ) {
    log_warn(LD_CONTROL,
             "Attachstream to a circuit is not supported for .onion addresses currently. "
             "Failing.");
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }

  const bool v2 = type == ONION_V2_HOSTNAME;
  ed25519_public_key_t identity_pk;
  const int usable = v2 ? v2_stream_query(conn) : v3_stream_ident(conn, &identity_pk);
  if (usable < 0)
    return -1;
  rep_hist_note_used_internal(time(nullptr), 0, 0);

  if (!usable) {
    connection_ap_mark_as_non_pending_circuit(conn);
    base->state = AP_CONN_STATE_RENDDESC_WAIT;
    if (v2) {
      // A fetch that cannot be launched closes the waiting stream at once.
      hooks.rend_client_refetch_v2_renddesc(ENTRY_TO_EDGE_CONN(conn)->rend_data);
      return base->marked_for_close ? -1 : 0;
    }
    switch (hooks.hs_client_refetch_hsdesc(&identity_pk)) {
      case HS_CLIENT_FETCH_LAUNCHED:
      case HS_CLIENT_FETCH_HAVE_DESC:
      case HS_CLIENT_FETCH_MISSING_INFO:
      case HS_CLIENT_FETCH_PENDING:
        return 0;
      default:
        // No directory left (the stream is closed already) or fetching is
        // off: the application hears that the lookup failed.
        if (!base->marked_for_close)
          connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
        return -1;
    }
  }
  log_info(LD_REND, "Descriptor is here. Great.");
  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  connection_ap_mark_as_pending_circuit(conn);
  return 0;
}

bool port_listed(const smartlist_t *ports, uint16_t port)
{
  return ports && smartlist_contains_int_as_string(ports, port);
}

// The checks of an ordinary destination (also the rest of an .exit
// address), then the pending list or the controller's circuit.
int handle_normal_destination(entry_connection_t *conn, const rewrite_result_t &rr,
                              origin_circuit_t *circ, crypt_path_t *cpath)
{
  socks_request_t *socks = conn->socks_request;
  connection_t *base = ENTRY_TO_CONN(conn);
  const or_options_t *options = get_options();
  entry_port_cfg_t &cfg = conn->entry_cfg;

  if (address_is_invalid_destination(socks->address, 1)) {
    bad_hostname_event(socks->address);
    log_warn(LD_APP, "Destination '%s' seems to be an invalid hostname. Failing.",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
  }
  if (!cfg.dns_request && !cfg.ipv4_traffic && !cfg.ipv6_traffic) {
    log_warn(LD_APP,
             "Refusing to connect to non-hidden-service hostname or IP address %s because "
             "Port has OnionTrafficOnly set (or NoDNSRequest, NoIPv4Traffic, and "
             "NoIPv6Traffic).",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  zub_addr_t addr;
  const int family = zub_addr_parse(&addr, socks->address);
  if (family < 0 && !cfg.dns_request) {
    log_warn(LD_APP, "Refusing to connect to hostname %s because Port has NoDNSRequest set.",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  if (family == AF_INET && !cfg.ipv4_traffic) {
    log_warn(LD_APP, "Refusing to connect to IPv4 address %s because Port has NoIPv4Traffic set.",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  if (family == AF_INET6 && !cfg.ipv6_traffic) {
    log_warn(LD_APP, "Refusing to connect to IPv6 address %s because Port has NoIPv6Traffic set.",
             safe_str_client(socks->address));
    return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
  }

  if (socks->command == SOCKS_CMD_RESOLVE) {
    if (family >= 0) {
      // Answered by a mapping or an automap: the client gets it at once.
      strlcpy(socks->address, rr.orig_address, sizeof(socks->address));
      connection_ap_handshake_socks_resolved_addr(conn, &addr, -1, rr.map_expires);
      connection_mark_unattached_ap(
          conn, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
      return 0;
    }
    rep_hist_note_used_resolve(approx_time());
  } else if (socks->command == SOCKS_CMD_CONNECT) {
    if (socks->port == 0) {
      log_notice(LD_APP, "Application asked to connect to port 0. Refusing.");
      return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
    }
    if (options->ClientRejectInternalAddresses && !conn->use_begindir &&
        !conn->chosen_exit_name && !circ) {
      if (zub_addr_hostname_is_local(socks->address) ||
          (family >= 0 && zub_addr_is_internal(&addr, 0))) {
        const int transparent = conn->is_transparent_ap || base->state == AP_CONN_STATE_NATD_WAIT;
        static ratelim_t socks_lim = RATELIM_INIT(300);
        static ratelim_t trans_lim = RATELIM_INIT(300);
        if (char *m = rate_limit_log(transparent ? &trans_lim : &socks_lim, approx_time())) {
          if (transparent)
            log_warn(LD_NET,
                     "Rejecting request for anonymous connection to private address %s on a "
                     "TransPort or NATDPort.  Possible loop in your NAT rules?%s",
                     safe_str_client(socks->address), m);
          else
            log_warn(LD_NET,
                     "Rejecting SOCKS request for anonymous connection to private address %s.%s",
                     safe_str_client(socks->address), m);
          zub_free(m);
        }
        return refuse(conn, END_STREAM_REASON_PRIVATE_ADDR);
      }
    }
    if ((family == AF_INET && !cfg.ipv4_traffic) || (family == AF_INET6 && !cfg.ipv6_traffic)) {
      log_warn(LD_NET,
               "Rejecting SOCKS request for an IP address family that this listener does not "
               "support.");
      return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
    }
    if (family == AF_INET6 && socks->socks_version == 4) {
      log_warn(LD_NET, "Rejecting SOCKS4 request for an IPv6 address.");
      return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
    }
    // A literal steers the BEGIN flags toward its own family.
    if (family == AF_INET6)
      cfg.ipv4_traffic = 0;
    else if (family == AF_INET)
      cfg.ipv6_traffic = 0;
    if (socks->socks_version == 4)
      cfg.ipv6_traffic = 0;

    if (!conn->use_begindir) {
      if (!conn->chosen_exit_name && !circ) {
        if (const node_t *enclave = router_find_exact_exit_enclave(socks->address, socks->port)) {
          log_info(LD_APP, "Redirecting address %s to exit at enclave router %s",
                   safe_str_client(socks->address), node_describe(enclave));
          char hexid[2 * DIGEST_LEN + 1];
          base16_encode(hexid, sizeof(hexid), enclave->identity, DIGEST_LEN);
          conn->chosen_exit_name = zub_strdup(hexid);
          conn->chosen_exit_optional = 1;
        }
      }
      if (!conn->chosen_exit_name && !circ && consider_plaintext_ports(conn, socks->port) < 0)
        return -1;
      rep_hist_note_used_port(approx_time(), socks->port);
    }
  } else if (socks->command == SOCKS_CMD_RESOLVE_PTR) {
    rep_hist_note_used_resolve(approx_time());
  } else {
    zub_unreachable_once();
  }

  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  if (circ) {
    if (connection_ap_handshake_attach_chosen_circuit(conn, circ, cpath) < 0) {
      if (!base->marked_for_close)
        connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_ATTACH);
      return -1;
    }
    return 0;
  }
  connection_ap_mark_as_pending_circuit(conn);
  return 0;
}

}  // namespace

hostname_type_t parse_extended_hostname(char *address)
{
  char *dot = strrchr(address, '.');
  if (!dot)
    return NORMAL_HOSTNAME;
  if (!strcmp(dot + 1, "exit")) {
    *dot = '\0';
    return EXIT_HOSTNAME;
  }
  if (strcmp(dot + 1, "onion"))
    return NORMAL_HOSTNAME;
  // Kept whole for the warning of a failure, however far the label moved.
  char original[ADDRESS_BUF];
  strlcpy(original, address, sizeof(original));
  *dot = '\0';
  char *label = address;
  if (char *prev = strrchr(address, '.')) {
    if (prev == address)
      goto failed;
    label = prev + 1;
  }
  if (strlen(label) > HS_SERVICE_ADDR_LEN_BASE32)
    goto failed;
  if (label != address)
    memmove(address, label, strlen(label) + 1);
  if (rend_valid_v2_service_id(address))
    return ONION_V2_HOSTNAME;
  if (hs_address_is_valid(address))
    return ONION_V3_HOSTNAME;
failed:
  memcpy(address, original, strlen(original) + 1);  // it fitted there before
  log_warn(LD_APP, "Invalid onion hostname %s; rejecting", safe_str_client(address));
  return BAD_HOSTNAME;
}

int consider_plaintext_ports(entry_connection_t *conn, uint16_t port)
{
  const or_options_t *options = get_options();
  const bool reject = port_listed(options->RejectPlaintextPorts, port);
  if (port_listed(options->WarnPlaintextPorts, port)) {
    log_warn(LD_APP,
             "Application request to port %d: this port is commonly used for unencrypted "
             "protocols. Please make sure you don't send anything you would mind the rest of the "
             "Internet reading!%s",
             port, reject ? " Closing." : "");
    control_event_client_status(LOG_WARN, "DANGEROUS_PORT PORT=%d RESULT=%s", port,
                                reject ? "REJECT" : "WARN");
  }
  if (reject) {
    log_info(LD_APP, "Port %d listed in RejectPlaintextPorts. Closing.", port);
    return refuse(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  return 0;
}

int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn, origin_circuit_t *circ,
                                               crypt_path_t *cpath)
{
  rewrite_result_t rr;
  connection_ap_handshake_rewrite(conn, &rr);
  if (rr.should_close) {
    connection_mark_unattached_ap(conn, rr.end_reason);
    return (rr.end_reason & END_STREAM_REASON_MASK) == END_STREAM_REASON_DONE ? 0 : -1;
  }
  socks_request_t *socks = conn->socks_request;
  const hostname_type_t type = parse_extended_hostname(socks->address);
  switch (type) {
    case BAD_HOSTNAME:
      bad_hostname_event(socks->address);
      return refuse(conn, END_STREAM_REASON_ZUBPROTOCOL);
    case EXIT_HOSTNAME:
      if (handle_exit_hostname(conn, rr) < 0)
        return -1;
      return handle_normal_destination(conn, rr, circ, cpath);
    case ONION_V2_HOSTNAME:
    case ONION_V3_HOSTNAME:
      return connection_ap_handle_onion(conn, circ, type);
    case NORMAL_HOSTNAME:
      break;
  }
  return handle_normal_destination(conn, rr, circ, cpath);
}

stream_attach_hooks_t *stream_attach_hooks(void)
{
  return &hooks;
}

void stream_attach_hooks_reset(void)
{
  hooks = stream_attach_hooks_t();
}
