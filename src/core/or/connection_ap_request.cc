// Client streams once attached: the BEGIN or RESOLVE they send, their
// retries on another circuit, the per-second pass that gives up on them or
// retries them, the internal streams of tunnelled directory requests, and
// the streams let go when a one-hop link or an exit enclave fails.
#include "core/or/connection_ap_request.h"

#include <bsd/string.h>
#include <sys/socket.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/relay.h"
#include "core/or/socks_request.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "lib/arch/bytes.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/ctime/di_ops.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

connection_ap_request_hooks_t hooks;

// Room for the longest reverse-lookup name: 32 nibbles, their dots and
// ".ip6.arpa", with the NUL.
constexpr size_t REVERSE_LOOKUP_NAME_BUF_LEN = 73;
// The retry counter stops here; past two retries the cutoff is longer.
constexpr uint8_t MAX_SOCKS_RETRIES = 250;
constexpr int SHORT_RETRY_CUTOFF = 10;
constexpr int LONG_RETRY_CUTOFF = 15;

bool directory_request_needs_anonymity(const connection_t *partner)
{
  if (partner->type != CONN_TYPE_DIR)
    return true;
  const dir_connection_t *dir = CONST_TO_DIR_CONN(partner);
  return purpose_needs_anonymity(partner->purpose, dir->router_purpose,
                                 dir->requested_resource) != 0;
}

void pathbias_rollback(origin_circuit_t *circ)
{
  circuitlist_hooks()->pathbias_mark_use_rollback(circ);
}

// Takes a stream ID for the stream on its circuit; without one the stream
// is closed and the circuit takes no new streams.
bool take_stream_id(entry_connection_t *ap_conn, origin_circuit_t *circ)
{
  edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
  edge_conn->stream_id = get_unique_stream_id_by_circ(circ);
  if (edge_conn->stream_id)
    return true;
  connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_INTERNAL);
  mark_circuit_unusable_for_new_conns(circ);
  return false;
}

bool circuit_carries_optimistic_data(const circuit_t *circ)
{
  if (circ->state != CIRCUIT_STATE_OPEN)
    return false;
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST: return true;
    default: return false;
  }
}

// Circuits a late stream may be retried from without surprise.
bool purpose_retries_streams(uint8_t purpose)
{
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING: return true;
    default: return false;
  }
}

// States of streams that have not reached a circuit yet.
bool ap_state_is_unattached(int state)
{
  return state <= AP_CONN_STATE_CIRCUIT_WAIT || state == AP_CONN_STATE_NATD_WAIT ||
         state == AP_CONN_STATE_HTTP_CONNECT_WAIT;
}

// How long a stream may wait for its exit's answer before it is retried.
int stream_retry_cutoff(const entry_connection_t *conn)
{
  const or_options_t *options = get_options();
  if (options->CircuitStreamTimeout)
    return options->CircuitStreamTimeout;
  return conn->num_socks_retries < 2 ? SHORT_RETRY_CUTOFF : LONG_RETRY_CUTOFF;
}

// One stream of the per-second pass, at `now`.
void expire_one(entry_connection_t *entry_conn, time_t now)
{
  connection_t *base_conn = ENTRY_TO_CONN(entry_conn);
  edge_connection_t *conn = ENTRY_TO_EDGE_CONN(entry_conn);
  const or_options_t *options = get_options();
  const socks_request_t *socks = entry_conn->socks_request;
  // Internal streams are the client's own business.
  const int severity =
      zub_addr_is_null(&base_conn->addr) && !base_conn->port ? LOG_INFO : LOG_NOTICE;

  if (base_conn->state == AP_CONN_STATE_OPEN)
    return;
  if (ap_state_is_unattached(base_conn->state)) {
    const int seconds_since_born = int(now - base_conn->timestamp_created);
    if (seconds_since_born >= options->SocksTimeout) {
      log_fn(severity, LD_APP, "Tried for %d seconds to get a connection to %s:%d. Giving up. (%s)",
             seconds_since_born, safe_str_client(socks->address), socks->port,
             conn_state_to_string(CONN_TYPE_AP, base_conn->state));
      connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_TIMEOUT);
    }
    return;
  }
  if (base_conn->state != AP_CONN_STATE_CONNECT_WAIT &&
      base_conn->state != AP_CONN_STATE_RESOLVE_WAIT)
    return;

  const int cutoff = stream_retry_cutoff(entry_conn);
  const int seconds_idle = int(now - base_conn->timestamp_last_read_allowed);
  if (seconds_idle < cutoff)
    return;
  circuit_t *circ = circuit_get_by_edge_conn(conn);
  if (!circ) {
    log_info(LD_APP, "Conn is waiting (address %s), but lost its circ.",
             safe_str_client(socks->address));
    connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_TIMEOUT);
    return;
  }
  if (circ->purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
    // An onion service is reached through this circuit only: no retry.
    if (seconds_idle >= options->SocksTimeout) {
      log_fn(severity, LD_REND, "Rend stream is %d seconds late. Giving up on address '%s.onion'.",
             seconds_idle, safe_str_client(socks->address));
      pathbias_rollback(TO_ORIGIN_CIRCUIT(circ));
      connection_edge_end(conn, END_STREAM_REASON_TIMEOUT);
      connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_TIMEOUT);
    }
    return;
  }
  if (!purpose_retries_streams(circ->purpose)) {
    const char *path_state = "none";
    if (CIRCUIT_IS_ORIGIN(circ))
      path_state = hooks.pathbias_state_to_string(TO_ORIGIN_CIRCUIT(circ)->path_state);
    log_warn(LD_BUG,
             "circuit->purpose == CIRCUIT_PURPOSE_C_GENERAL failed. The purpose on the circuit "
             "was %s; it was in state %s, path_state %s.",
             circuit_purpose_to_string(circ->purpose), circuit_state_to_string(circ->state),
             path_state);
  }
  log_fn(cutoff < LONG_RETRY_CUTOFF ? LOG_INFO : severity, LD_APP,
         "We tried for %d seconds to connect to '%s' using exit %s. Retrying on a new circuit.",
         seconds_idle, safe_str_client(socks->address),
         conn->cpath_layer ? extend_info_describe(conn->cpath_layer->extend_info) : "*unnamed*");
  // The old circuit hears that the stream is gone; the stream lives on.
  connection_edge_end(conn, END_STREAM_REASON_TIMEOUT);
  conn->edge_has_sent_end = 0;
  conn->end_reason = 0;
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  mark_circuit_unusable_for_new_conns(ocirc);
  if (entry_conn->num_socks_retries < MAX_SOCKS_RETRIES)
    ++entry_conn->num_socks_retries;
  if (connection_ap_detach_retriable(entry_conn, ocirc, END_STREAM_REASON_TIMEOUT) < 0 &&
      !base_conn->marked_for_close)
    connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_CANT_ATTACH);
}

}  // namespace

connection_ap_request_hooks_t *connection_ap_request_hooks(void)
{
  return &hooks;
}

void connection_ap_request_hooks_reset(void)
{
  hooks = connection_ap_request_hooks_t{};
}

uint32_t connection_ap_get_begincell_flags(entry_connection_t *ap_conn)
{
  const edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
  const crypt_path_t *cpath_layer = edge_conn->cpath_layer;
  // An onion service, a directory tunnel or an IPv4-only stream needs to
  // say nothing.
  if (ap_conn->use_begindir)
    return 0;
  if (!edge_conn->on_circuit || edge_conn->on_circuit->purpose != CIRCUIT_PURPOSE_C_GENERAL)
    return 0;
  if (ap_conn->entry_cfg.ipv4_traffic && !ap_conn->entry_cfg.ipv6_traffic)
    return 0;
  if (!cpath_layer || !cpath_layer->extend_info)
    return 0;

  uint32_t flags = ap_conn->entry_cfg.ipv4_traffic ? 0 : BEGIN_FLAG_IPV4_NOT_OK;
  const node_t *exitnode =
      node_get_by_id(reinterpret_cast<const char *>(cpath_layer->extend_info->identity_digest));
  if (ap_conn->entry_cfg.ipv6_traffic && exitnode) {
    zub_addr_t a;
    zub_addr_make_null(&a, AF_INET6);
    if (compare_zub_addr_to_node_policy(&a, ap_conn->socks_request->port, exitnode) !=
        ADDR_POLICY_REJECTED)
      flags |= BEGIN_FLAG_IPV6_OK;
  }
  if (flags == BEGIN_FLAG_IPV6_OK && ap_conn->entry_cfg.prefer_ipv6)
    flags |= BEGIN_FLAG_IPV6_PREFERRED;
  if (flags == BEGIN_FLAG_IPV4_NOT_OK)
    log_warn(LD_EDGE, "I'm about to ask a node for a connection that I am telling it to fulfil "
             "with neither IPv4 nor IPv6. That's not going to work. Did you perhaps ask for an "
             "IPv6 address on an IPv4Only port, or vice versa?");
  return flags;
}

int connection_ap_handshake_send_begin(entry_connection_t *ap_conn)
{
  edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
  connection_t *base_conn = ENTRY_TO_CONN(ap_conn);
  zub_require(edge_conn->on_circuit);
  zub_require(base_conn->type == CONN_TYPE_AP);
  zub_require(base_conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  zub_require(ap_conn->socks_request);
  zub_require(SOCKS_COMMAND_IS_CONNECT(ap_conn->socks_request->command));
  origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(edge_conn->on_circuit);

  if (!take_stream_id(ap_conn, circ))
    return -1;
  edge_conn->begincell_flags = connection_ap_get_begincell_flags(ap_conn);

  char payload[RELAY_PAYLOAD_SIZE];
  size_t payload_len = 0;
  if (!ap_conn->use_begindir) {
    // An onion service knows its own address.
    const char *address =
        circ->base_.purpose == CIRCUIT_PURPOSE_C_GENERAL ? ap_conn->socks_request->address : "";
    snprintf(payload, sizeof(payload), "%s:%d", address, ap_conn->socks_request->port);
    payload_len = strlen(payload) + 1;
    if (edge_conn->begincell_flags && payload_len <= RELAY_PAYLOAD_SIZE - 4) {
      set_uint32_be(payload + payload_len, edge_conn->begincell_flags);
      payload_len += 4;
    }
  }
  log_info(LD_APP, "Sending relay cell %d on circ %u to begin stream %d.",
           int(ap_conn->use_begindir), unsigned(circ->base_.n_circ_id), edge_conn->stream_id);

  if (ap_conn->use_begindir) {
    if (zub_bug_if(!base_conn->linked))
      return -1;
    const connection_t *partner = base_conn->linked_conn;
    if (!partner)
      return -1;
    if (directory_request_needs_anonymity(partner))
      assert_circ_anonymity_ok(circ, get_options());
  } else {
    assert_circ_anonymity_ok(circ, get_options());
  }

  if (connection_edge_send_command(edge_conn,
                                   ap_conn->use_begindir ? RELAY_COMMAND_BEGIN_DIR
                                                         : RELAY_COMMAND_BEGIN,
                                   payload, payload_len) < 0)
    return -1;  // the circuit is closed, and the stream with it

  edge_conn->package_window = STREAMWINDOW_START;
  edge_conn->deliver_window = STREAMWINDOW_START;
  base_conn->state = AP_CONN_STATE_CONNECT_WAIT;
  log_info(LD_APP, "Address/port sent, ap socket %d, n_circ_id %u", base_conn->s,
           unsigned(circ->base_.n_circ_id));
  control_event_stream_status(ap_conn, STREAM_EVENT_SENT_CONNECT, 0);

  if ((connection_get_inbuf_len(base_conn) || ap_conn->sending_optimistic_data) &&
      circuit_carries_optimistic_data(&circ->base_) && ap_conn->may_use_optimistic_data) {
    log_info(LD_APP, "Sending up to %ld + %ld bytes of queued-up data",
             long(connection_get_inbuf_len(base_conn)),
             ap_conn->sending_optimistic_data ? long(buf_datalen(ap_conn->sending_optimistic_data))
                                              : 0L);
    if (connection_edge_package_raw_inbuf(edge_conn, 1, nullptr) < 0)
      connection_mark_for_close(base_conn);
  }
  return 0;
}

int connection_ap_handshake_send_resolve(entry_connection_t *ap_conn)
{
  edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
  connection_t *base_conn = ENTRY_TO_CONN(ap_conn);
  zub_require(edge_conn->on_circuit);
  zub_require(base_conn->type == CONN_TYPE_AP);
  zub_require(base_conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  zub_require(ap_conn->socks_request);
  const uint8_t command = ap_conn->socks_request->command;
  zub_require(SOCKS_COMMAND_IS_RESOLVE(command));
  origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(edge_conn->on_circuit);
  // A controller may attach a lookup to any circuit; only a general one
  // has an exit that answers it.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_GENERAL) {
    log_info(LD_APP, "Refusing to send a resolve on a circuit of purpose %s.",
             circuit_purpose_to_string(circ->base_.purpose));
    connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_CANT_ATTACH);
    return -1;
  }

  if (!take_stream_id(ap_conn, circ))
    return -1;

  const char *string_addr = ap_conn->socks_request->address;
  char inaddr_buf[REVERSE_LOOKUP_NAME_BUF_LEN];
  if (command == SOCKS_CMD_RESOLVE_PTR) {
    zub_addr_t addr;
    if (zub_addr_parse_PTR_name(&addr, string_addr, AF_UNSPEC, 1) <= 0) {
      log_warn(LD_APP, "Rejecting ill-formed reverse lookup of %s", safe_str_client(string_addr));
      connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_INTERNAL);
      return -1;
    }
    if (zub_addr_to_PTR_name(inaddr_buf, sizeof(inaddr_buf), &addr) < 0) {
      log_warn(LD_BUG, "Couldn't generate reverse lookup hostname of %s",
               safe_str_client(string_addr));
      connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_INTERNAL);
      return -1;
    }
    string_addr = inaddr_buf;
  }
  const size_t payload_len = strnlen(string_addr, RELAY_PAYLOAD_SIZE - 1) + 1;

  log_debug(LD_APP, "Sending relay cell to begin stream %d.", edge_conn->stream_id);
  if (connection_edge_send_command(edge_conn, RELAY_COMMAND_RESOLVE, string_addr, payload_len) < 0)
    return -1;  // the circuit is closed, and the stream with it

  if (!base_conn->address)
    base_conn->address = zub_strdup(fmt_addr(&base_conn->addr));
  base_conn->state = AP_CONN_STATE_RESOLVE_WAIT;
  log_info(LD_APP, "Address sent for resolve, ap socket %d, n_circ_id %u", base_conn->s,
           unsigned(circ->base_.n_circ_id));
  control_event_stream_status(ap_conn, STREAM_EVENT_SENT_RESOLVE, 0);
  return 0;
}

int connection_ap_detach_retriable(entry_connection_t *conn, origin_circuit_t *circ, int reason)
{
  connection_t *base_conn = ENTRY_TO_CONN(conn);
  control_event_stream_status(conn, STREAM_EVENT_FAILED_RETRIABLE, reason);
  base_conn->timestamp_last_read_allowed = approx_time();
  pathbias_rollback(circ);
  // What the application sent early goes again on the next circuit.
  if (conn->pending_optimistic_data)
    buf_set_to_copy(&conn->sending_optimistic_data, conn->pending_optimistic_data);

  if (!get_options()->LeaveStreamsUnattached || conn->use_begindir) {
    base_conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    circuit_detach_stream(&circ->base_, ENTRY_TO_EDGE_CONN(conn));
    connection_ap_mark_as_pending_circuit(conn);
  } else {
    if (base_conn->state == AP_CONN_STATE_CIRCUIT_WAIT) {
      log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.", ZUB_SRC_FILE_, __LINE__,
               static_cast<void *>(conn));
      connection_ap_mark_as_non_pending_circuit(conn);
    }
    base_conn->state = AP_CONN_STATE_CONTROLLER_WAIT;
    circuit_detach_stream(&circ->base_, ENTRY_TO_EDGE_CONN(conn));
  }
  return 0;
}

void connection_ap_expire_beginning(void)
{
  const time_t now = approx_time();
  // Retrying or closing a stream adds no connection to the registry.
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, base_conn) {
    if (base_conn->type != CONN_TYPE_AP || base_conn->marked_for_close)
      continue;
    expire_one(TO_ENTRY_CONN(base_conn), now);
  } SMARTLIST_FOREACH_END(base_conn);
}

entry_connection_t *connection_ap_make_link(connection_t *partner, char *address, uint16_t port,
                                            const char *digest, int session_group,
                                            int isolation_flags, int use_begindir,
                                            int want_onehop)
{
  log_info(LD_APP, "Making internal %s tunnel to %s:%d ...", want_onehop ? "direct" : "anonymized",
           safe_str_client(address), port);
  entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, zub_addr_family(&partner->addr));
  connection_t *base_conn = ENTRY_TO_CONN(conn);
  base_conn->linked = 1;

  socks_request_t *socks = conn->socks_request;
  socks->socks_version = 0;
  socks->has_finished = 0;
  strlcpy(socks->address, address, sizeof(socks->address));
  socks->port = port;
  socks->command = SOCKS_CMD_CONNECT;
  socks->listener_type = CONN_TYPE_DIR_LISTENER;
  conn->want_onehop = want_onehop ? 1 : 0;
  conn->use_begindir = use_begindir ? 1 : 0;
  if (use_begindir) {
    zub_require(digest);
    conn->chosen_exit_name = static_cast<char *>(zub_malloc(HEX_DIGEST_LEN + 2));
    conn->chosen_exit_name[0] = '$';
    base16_encode(conn->chosen_exit_name + 1, HEX_DIGEST_LEN + 1, digest, DIGEST_LEN);
  }
  conn->original_dest_address = zub_strdup(address);
  conn->entry_cfg.session_group = session_group;
  conn->entry_cfg.isolation_flags = uint8_t(isolation_flags);

  base_conn->address = zub_strdup("(Zub_internal)");
  zub_addr_make_unspec(&base_conn->addr);
  base_conn->port = 0;

  connection_link_connections(partner, base_conn);
  if (connection_add(base_conn) < 0) {
    partner->linked_conn = nullptr;
    connection_free(base_conn);
    return nullptr;
  }
  base_conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  connection_ap_mark_as_pending_circuit(conn);
  log_info(LD_APP, "... application connection created and linked.");
  return conn;
}

void connection_ap_fail_onehop(const char *failed_digest, cpath_build_state_t *build_state)
{
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (conn->marked_for_close || conn->type != CONN_TYPE_AP ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT)
      continue;
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    if (!entry_conn->want_onehop || !entry_conn->chosen_exit_name)
      continue;
    char digest[DIGEST_LEN];
    if (hexdigest_to_digest(entry_conn->chosen_exit_name, digest) < 0 ||
        !zub_memeq(digest, failed_digest, DIGEST_LEN))
      continue;
    if (zub_digest_is_zero(digest)) {
      // A relay known only by its address: the stream must name it.
      if (!build_state || !build_state->chosen_exit || !entry_conn->socks_request)
        continue;
      zub_addr_t addr;
      if (zub_addr_parse(&addr, entry_conn->socks_request->address) < 0 ||
          zub_addr_compare(&addr, &build_state->chosen_exit->addr, CMP_EXACT) ||
          entry_conn->socks_request->port != build_state->chosen_exit->port)
        continue;
    }
    log_info(LD_APP, "Closing one-hop stream to '%s/%s' because the OR conn just failed.",
             entry_conn->chosen_exit_name, safe_str_client(entry_conn->socks_request->address));
    connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_TIMEOUT);
  } SMARTLIST_FOREACH_END(conn);
}

void circuit_discard_optional_exit_enclaves(extend_info_t *info)
{
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (conn->marked_for_close || conn->type != CONN_TYPE_AP ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT)
      continue;
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    if (!entry_conn->chosen_exit_optional && !entry_conn->chosen_exit_retries)
      continue;
    const node_t *named = entry_conn->chosen_exit_name
                              ? node_get_by_nickname(entry_conn->chosen_exit_name,
                                                     NICKNAME_LOOKUP_NO_WARN)
                              : nullptr;
    const node_t *failed = node_get_by_id(reinterpret_cast<const char *>(info->identity_digest));
    if (!named || named != failed)
      continue;
    zub_require(entry_conn->socks_request);
    if (entry_conn->chosen_exit_optional) {
      log_info(LD_APP, "Giving up on enclave exit '%s' for destination %s.",
               safe_str_client(entry_conn->chosen_exit_name),
               escaped_safe_str_client(entry_conn->socks_request->address));
      entry_conn->chosen_exit_optional = 0;
      zub_free(entry_conn->chosen_exit_name);
      entry_conn->chosen_exit_name = nullptr;
      // The stream exits elsewhere now, so the plaintext rules apply.
      if (hooks.consider_plaintext_ports(entry_conn, entry_conn->socks_request->port) < 0)
        continue;
    }
    if (entry_conn->chosen_exit_retries && --entry_conn->chosen_exit_retries == 0) {
      if (entry_conn->chosen_exit_name)
        hooks.clear_trackexithost_mappings(entry_conn->chosen_exit_name);
      zub_free(entry_conn->chosen_exit_name);
      entry_conn->chosen_exit_name = nullptr;
      hooks.consider_plaintext_ports(entry_conn, entry_conn->socks_request->port);
    }
  } SMARTLIST_FOREACH_END(conn);
}
