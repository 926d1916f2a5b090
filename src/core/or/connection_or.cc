#include "core/or/connection_or.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/ht.h"
#include "lib/container/map.h"
#include "lib/ctime/siphash_global.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/wallclock.h"

namespace {

digestmap_t *orconn_ext_or_id_map = nullptr;

void close_channel_unless_closing(or_connection_t *orconn)
{
  if (!orconn->chan)
    return;
  channel_close_for_error(channel_tls_to_base(orconn->chan));
}

}  // namespace

int connection_or_digest_is_known_relay(const char *id_digest)
{
  return router_get_consensus_status_by_id(id_digest) || router_get_by_id_digest(id_digest);
}

void connection_or_update_token_buckets_helper(or_connection_t *conn, int reset,
                                               const or_options_t *options)
{
  // Validation keeps every rate and burst within INT32_MAX.
  const auto cap = [](uint64_t v) { return int32_t(v > INT32_MAX ? INT32_MAX : v); };
  int32_t rate, burst;
  if (connection_or_digest_is_known_relay(conn->identity_digest)) {
    rate = cap(options->BandwidthRate);
    burst = cap(options->BandwidthBurst);
  } else {
    rate = options->PerConnBWRate
               ? cap(options->PerConnBWRate)
               : networkstatus_get_param(nullptr, "perconnbwrate", cap(options->BandwidthRate),
                                         1, INT32_MAX);
    burst = options->PerConnBWBurst
                ? cap(options->PerConnBWBurst)
                : networkstatus_get_param(nullptr, "perconnbwburst",
                                          cap(options->BandwidthBurst), 1, INT32_MAX);
  }
  token_bucket_rw_adjust(&conn->bucket, uint32_t(rate), uint32_t(burst));
  if (reset)
    token_bucket_rw_reset(&conn->bucket, monotime_coarse_get_stamp());
}

void connection_or_update_token_buckets(smartlist_t *conns, const or_options_t *options)
{
  SMARTLIST_FOREACH_BEGIN (conns, connection_t *, conn) {
    if (conn->type == CONN_TYPE_OR)
      connection_or_update_token_buckets_helper(TO_OR_CONN(conn), 0, options);
  } SMARTLIST_FOREACH_END(conn);
}

int connection_or_is_bad_for_new_circs(or_connection_t *or_conn)
{
  zub_require(or_conn);
  return or_conn->chan ? channel_is_bad_for_new_circs(channel_tls_to_base(or_conn->chan)) : 0;
}

void connection_or_mark_bad_for_new_circs(or_connection_t *or_conn)
{
  zub_require(or_conn);
  if (or_conn->chan)
    channel_mark_bad_for_new_circs(channel_tls_to_base(or_conn->chan));
}

// A week: long enough that a link's keys should be refreshed.
constexpr time_t TIME_BEFORE_OR_CONN_IS_TOO_OLD = 60 * 60 * 24 * 7;

int connection_or_single_set_badness_(time_t now, or_connection_t *or_conn, int force)
{
  if (or_conn->base_.marked_for_close || connection_or_is_bad_for_new_circs(or_conn))
    return 1;
  if (force || or_conn->base_.timestamp_created + TIME_BEFORE_OR_CONN_IS_TOO_OLD < now) {
    log_info(LD_OR, "Marking OR conn to %s:%d as too old for new circuits (fd %d, %d secs old).",
             safe_str_client(or_conn->base_.address), or_conn->base_.port, or_conn->base_.s,
             int(now - or_conn->base_.timestamp_created));
    connection_or_mark_bad_for_new_circs(or_conn);
  }
  return 0;
}

namespace {

bool good_and_open(or_connection_t *c)
{
  return !c->base_.marked_for_close && !connection_or_is_bad_for_new_circs(c) &&
         c->base_.state == OR_CONN_STATE_OPEN;
}

}  // namespace

void connection_or_group_set_badness_(smartlist_t *group, int force)
{
  const time_t now = approx_time();
  int n_canonical = 0;
  for (auto *c : smartlist_range<or_connection_t>(group)) {
    if (connection_or_single_set_badness_(now, c, force))
      continue;
    if (good_and_open(c) && c->is_canonical)
      ++n_canonical;
  }

  or_connection_t *best = nullptr;
  for (auto *c : smartlist_range<or_connection_t>(group)) {
    if (!good_and_open(c))
      continue;
    if (n_canonical && !c->is_canonical) {
      log_info(LD_OR,
               "Marking OR conn to %s:%d as unsuitable for new circuits: (fd %d, %d secs old).  "
               "It is not canonical, and we have another connection to that OR that is.",
               safe_str_client(c->base_.address), c->base_.port, c->base_.s,
               int(now - c->base_.timestamp_created));
      connection_or_mark_bad_for_new_circs(c);
      continue;
    }
    if (!best ||
        channel_is_better(channel_tls_to_base(c->chan), channel_tls_to_base(best->chan)))
      best = c;
  }
  if (!best)
    return;

  for (auto *c : smartlist_range<or_connection_t>(group)) {
    if (c == best || !good_and_open(c))
      continue;
    if (!channel_is_better(channel_tls_to_base(best->chan), channel_tls_to_base(c->chan)))
      continue;
    const char *why = nullptr;
    if (best->is_canonical)
      why = "We have a better canonical one";
    else if (zub_addr_compare(&c->real_addr, &best->real_addr, CMP_EXACT) == 0)
      why = "We have a better one with the same address";
    if (!why)
      continue;
    log_info(LD_OR,
             best->is_canonical
                 ? "Marking OR conn to %s:%d as unsuitable for new circuits: (fd %d, %d secs "
                   "old). %s (fd %d; %d secs old)."
                 : "Marking OR conn to %s:%d as unsuitable for new circuits: (fd %d, %d secs "
                   "old).  %s (fd %d; %d secs old).",
             safe_str_client(c->base_.address), c->base_.port, c->base_.s,
             int(now - c->base_.timestamp_created), why, best->base_.s,
             int(now - best->base_.timestamp_created));
    connection_or_mark_bad_for_new_circs(c);
  }
}

void connection_or_set_canonical(or_connection_t *or_conn, int is_canonical)
{
  or_conn->is_canonical = !!is_canonical;
}

void connection_or_set_ext_or_identifier(or_connection_t *conn)
{
  char random_id[EXT_OR_CONN_ID_LEN];
  if (!orconn_ext_or_id_map)
    orconn_ext_or_id_map = digestmap_new();
  if (conn->ext_or_conn_id && !zub_digest_is_zero(conn->ext_or_conn_id))
    connection_or_remove_from_ext_or_id_map(conn);
  do {
    crypto_rand(random_id, sizeof(random_id));
  } while (digestmap_get(orconn_ext_or_id_map, random_id));
  if (!conn->ext_or_conn_id)
    conn->ext_or_conn_id = static_cast<char *>(zub_malloc_zero(EXT_OR_CONN_ID_LEN));
  memcpy(conn->ext_or_conn_id, random_id, EXT_OR_CONN_ID_LEN);
  digestmap_set(orconn_ext_or_id_map, random_id, conn);
}

void connection_or_remove_from_ext_or_id_map(or_connection_t *conn)
{
  if (!orconn_ext_or_id_map || !conn->ext_or_conn_id)
    return;
  if (digestmap_get(orconn_ext_or_id_map, conn->ext_or_conn_id) == conn)
    digestmap_remove(orconn_ext_or_id_map, conn->ext_or_conn_id);
  memset(conn->ext_or_conn_id, 0, EXT_OR_CONN_ID_LEN);
}

void connection_or_clear_ext_or_id_map(void)
{
  digestmap_free(orconn_ext_or_id_map, nullptr);
}

or_connection_t *connection_or_get_by_ext_or_id(const char *id)
{
  if (!orconn_ext_or_id_map)
    return nullptr;
  return static_cast<or_connection_t *>(digestmap_get(orconn_ext_or_id_map, id));
}

void connection_or_clear_identity(or_connection_t *conn)
{
  memset(conn->identity_digest, 0, DIGEST_LEN);
}

void connection_or_set_identity_digest(or_connection_t *conn, const char *rsa_digest,
                                       const ed25519_public_key_t *ed_id)
{
  zub_require(conn);
  zub_require(rsa_digest);
  channel_t *chan = conn->chan ? channel_tls_to_base(conn->chan) : nullptr;
  char ed_text[ED25519_BASE64_LEN + 1] = "<null>";
  if (ed_id)
    ed25519_public_to_base64(ed_text, ed_id);
  char old_ed_text[ED25519_BASE64_LEN + 1] = "<null>";
  if (chan)
    ed25519_public_to_base64(old_ed_text, &chan->ed25519_identity);
  log_info(LD_HANDSHAKE, "Set identity digest for %p (%s): %s %s.", static_cast<void *>(conn),
           escaped_safe_str(conn->base_.address), hex_str(rsa_digest, DIGEST_LEN), ed_text);
  log_info(LD_HANDSHAKE, "   (Previously: %s %s)", hex_str(conn->identity_digest, DIGEST_LEN),
           old_ed_text);

  const bool rsa_was_set = !zub_digest_is_zero(conn->identity_digest);
  const bool rsa_changed = memcmp(conn->identity_digest, rsa_digest, DIGEST_LEN) != 0;
  const bool ed_was_set = chan && !ed25519_public_key_is_zero(&chan->ed25519_identity);
  const bool ed_changed =
      chan && (ed_id ? !ed25519_pubkey_eq(ed_id, &chan->ed25519_identity) : ed_was_set);
  // Callers learn a peer's identity once; a change would be a forged link.
  if (rsa_was_set)
    zub_require(!rsa_changed);
  if (ed_was_set)
    zub_require(!ed_changed);
  if (!rsa_changed && !ed_changed)
    return;

  if (rsa_was_set) {
    connection_or_clear_identity(conn);
    if (chan)
      channel_clear_identity_digest(chan);
  }
  memcpy(conn->identity_digest, rsa_digest, DIGEST_LEN);
  if (zub_digest_is_zero(rsa_digest) && (!ed_id || ed25519_public_key_is_zero(ed_id)))
    return;
  if (chan)
    channel_set_identity_digest(chan, rsa_digest, ed_id);
}

void connection_or_clear_identity_map(void)
{
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (conn->type == CONN_TYPE_OR)
      connection_or_clear_identity(TO_OR_CONN(conn));
  }
}

void connection_or_close_for_error(or_connection_t *orconn, int flush)
{
  connection_mark_for_close_internal(&orconn->base_);
  if (flush)
    orconn->base_.hold_open_until_flushed = 1;
  close_channel_unless_closing(orconn);
}

void connection_or_close_normally(or_connection_t *orconn, int flush)
{
  connection_mark_for_close_internal(&orconn->base_);
  if (flush)
    orconn->base_.hold_open_until_flushed = 1;
  if (orconn->chan)
    channel_close_from_lower_layer(channel_tls_to_base(orconn->chan));
}


void connection_or_notify_error(or_connection_t *conn, int reason, const char *msg)
{
  if (conn->base_.state == OR_CONN_STATE_CONNECTING)
    connection_or_connect_failed(conn, reason, msg);
  close_channel_unless_closing(conn);
}

int connection_or_nonopen_was_started_here(or_connection_t *conn)
{
  zub_require(conn->base_.type == CONN_TYPE_OR || conn->base_.type == CONN_TYPE_EXT_OR);
  if (!conn->tls)
    return 1;
  if (conn->handshake_state)
    return conn->handshake_state->started_here;
  return !zub_tls_is_server(conn->tls);
}

// Above this many queued output bytes a link takes no more cells.
constexpr size_t OR_CONN_HIGHWATER = 32 * 1024;

int connection_or_num_cells_writeable(or_connection_t *conn)
{
  const size_t queued = connection_get_outbuf_len(&conn->base_);
  if (queued >= OR_CONN_HIGHWATER)
    return 0;
  const size_t cell_size = get_cell_network_size(conn->wide_circ_ids);
  return int((OR_CONN_HIGHWATER - queued + cell_size - 1) / cell_size);
}

void connection_or_write_var_cell_to_buf(const var_cell_t *cell, or_connection_t *conn)
{
  zub_require(cell);
  zub_require(conn);
  uint8_t hdr[VAR_CELL_MAX_HEADER_SIZE];
  const int n = var_cell_pack_header(cell, hdr, conn->wide_circ_ids);
  connection_buf_add(reinterpret_cast<const char *>(hdr), size_t(n), &conn->base_);
  connection_buf_add(reinterpret_cast<const char *>(cell->payload), cell->payload_len,
                     &conn->base_);
  if (conn->chan)
    channel_timestamp_active(channel_tls_to_base(conn->chan));
}

void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn)
{
  packed_cell_t packed;
  cell_pack(&packed, cell, conn->wide_circ_ids);
  connection_buf_add(reinterpret_cast<const char *>(packed.body),
                     get_cell_network_size(conn->wide_circ_ids), &conn->base_);
}

int connection_tls_continue_handshake(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->state == OR_CONN_STATE_TLS_HANDSHAKING ||
              base->state == OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING);
  const int result = zub_tls_handshake(conn->tls);
  switch (result) {
    case ZUB_TLS_DONE:
      // The link handshake proper starts here: a server waits for the
      // peer's first cells, a client sends its own.
      base->state = zub_tls_is_server(conn->tls) ? OR_CONN_STATE_TLS_SERVER_RENEGOTIATING
                                                 : OR_CONN_STATE_OR_HANDSHAKING_V3;
      if (!connection_is_reading(base))
        connection_start_reading(base);
      return 0;
    case ZUB_TLS_WANT_WRITE:
      connection_start_writing(base);
      log_debug(LD_OR, "wanted write");
      return 0;
    case ZUB_TLS_WANT_READ:
      log_debug(LD_OR, "wanted read");
      return 0;
    case ZUB_TLS_CLOSED:
      log_info(LD_OR, "tls closed. breaking connection.");
      return -1;
    default:
      log_info(LD_OR, "tls error [%s]. breaking connection.", zub_tls_err_to_string(result));
      return -1;
  }
}

void connection_or_about_to_close(or_connection_t *or_conn)
{
  connection_t *base = &or_conn->base_;
  // The channel hears that its link is gone once TLS channels are made over
  // OR connections; guard and controller reports of the failure join with
  // the guard logic and the control port's OR-connection events.
  if (base->state != OR_CONN_STATE_OPEN && connection_or_nonopen_was_started_here(or_conn))
    connection_or_note_state_when_broken(or_conn);
}

int connection_or_process_inbuf(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  if (base->state != OR_CONN_STATE_PROXY_HANDSHAKING || base->proxy_state == PROXY_CONNECTED) {
    // Until the link protocol reads cells, nothing answers a link without a
    // channel (every accepted one): its peer's input is held up to one
    // largest cell, and a link that sends more is closed.
    constexpr size_t MAX_UNREAD_INPUT = 7 + 65535;  // a variable cell's header and body
    const size_t n = connection_get_inbuf_len(base);
    if (conn->chan || n <= MAX_UNREAD_INPUT)
      return 0;
    log_fn(get_protocol_warning_severity_level(), LD_NET,
           "Accumulated too much data (%d bytes) on nonopen OR connection %s %s:%u in state %s; "
           "closing.",
           int(n), conn->tls && zub_tls_is_server(conn->tls) ? "from" : "to",
           safe_str_client(base->address), base->port,
           conn_state_to_string(base->type, base->state));
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  const int r = connection_read_proxy_handshake(base);
  if (r < 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  if (r == 1 && connection_tls_start_handshake(conn, 0) < 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  return 0;
}
// The scheduler hears that the link wants writes again once the channel
// layer's scheduler takes such notes.
int connection_or_flushed_some(or_connection_t *conn)
{
  if (conn->chan)
    channel_timestamp_active(channel_tls_to_base(conn->chan));
  return 0;
}

int connection_or_finished_flushing(or_connection_t *conn)
{
  switch (conn->base_.state) {
    case OR_CONN_STATE_PROXY_HANDSHAKING:
    case OR_CONN_STATE_OR_HANDSHAKING_V2:
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
    case OR_CONN_STATE_OPEN:
      if (conn->chan)
        channel_timestamp_active(channel_tls_to_base(conn->chan));
      return 0;
    default:
      log_err(LD_BUG, "Called in unexpected state %d.", conn->base_.state);
      zub_unreachable_once();
      return -1;
  }
}
// Links and extended-OR connections alike: nothing more will come.
int connection_or_reached_eof(or_connection_t *conn)
{
  log_info(LD_OR, "OR connection reached EOF. Closing.");
  connection_or_close_normally(conn, 0);
  return 0;
}
int connection_or_finished_connecting(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  if (base->proxy_state == PROXY_INFANT && conn->proxy_type != PROXY_TYPE_NONE) {
    base->state = OR_CONN_STATE_PROXY_HANDSHAKING;
    if (connection_proxy_connect(base, conn->proxy_type) < 0) {
      connection_or_close_for_error(conn, 0);
      return -1;
    }
    return 0;
  }
  // Without a proxy the TLS handshake starts here once the link layer
  // exists.
  return 0;
}

time_t connection_or_client_used(const or_connection_t *conn)
{
  return conn->chan ? conn->chan->base_.timestamp_client : 0;
}

int connection_or_get_num_circuits(const or_connection_t *conn)
{
  return conn->chan ? channel_num_circuits(&conn->chan->base_) : 0;
}

int connection_tls_start_handshake(or_connection_t *conn, int receiving)
{
  connection_t *base = &conn->base_;
  zub_require(!conn->tls);
  // No context yet (keys not loaded): nothing to speak TLS with.
  if (zub_tls_context_get(receiving))
    conn->tls = zub_tls_new(base->s, receiving);
  if (!conn->tls) {
    log_warn(LD_BUG, "zub_tls_new failed. Closing.");
    // A just-accepted connection has no state yet; the closing path wants
    // a valid one, and a TLS state would promise a TLS object.
    if (base->state < OR_CONN_STATE_MIN_)
      base->state = OR_CONN_STATE_CONNECTING;
    return -1;
  }
  base->state = OR_CONN_STATE_TLS_HANDSHAKING;
  log_debug(LD_HANDSHAKE, "starting TLS handshake on fd %d", base->s);
  connection_start_reading(base);
  return 0;
}

// ---- Recent connect failures

namespace {

// One identity at one address and port that failed to connect.
struct or_connect_failure_entry_t {
  HT_ENTRY(or_connect_failure_entry_t) node;
  uint8_t identity_digest[DIGEST_LEN];
  zub_addr_t addr;
  uint16_t port;
  time_t last_failed_connect_ts;
};

// A link to a relay that just refused us is not retried for this long.
constexpr time_t OR_CONNECT_FAILURE_LIFETIME = 60;
constexpr time_t OR_CONNECT_FAILURE_CLEANUP_INTERVAL = 60;

uint64_t or_connect_failure_hash(const or_connect_failure_entry_t *e)
{
  uint8_t data[16 + DIGEST_LEN + sizeof(uint16_t)];
  size_t n = 0;
  const sa_family_t family = zub_addr_family(&e->addr);
  if (family == AF_INET) {
    const uint32_t v4 = zub_addr_to_ipv4n(&e->addr);
    memcpy(data, &v4, 4);
    n = 4;
  } else if (family == AF_INET6) {
    memcpy(data, zub_addr_to_in6_addr8(&e->addr), 16);
    n = 16;
  } else {
    zub_bug_if(true);
    return 0;
  }
  memcpy(data + n, e->identity_digest, DIGEST_LEN);
  n += DIGEST_LEN;
  memcpy(data + n, &e->port, sizeof(e->port));
  n += sizeof(e->port);
  return siphash24g(data, n);
}

bool or_connect_failure_eq(const or_connect_failure_entry_t *a,
                           const or_connect_failure_entry_t *b)
{
  return memcmp(a->identity_digest, b->identity_digest, DIGEST_LEN) == 0 &&
         zub_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 && a->port == b->port;
}

struct or_connect_failure_map_t
    : ht_head<or_connect_failure_entry_t, &or_connect_failure_entry_t::node,
              or_connect_failure_hash, or_connect_failure_eq> {};
or_connect_failure_map_t or_connect_failures_map;
time_t or_connect_failure_map_next_cleanup_ts = 0;

or_connect_failure_entry_t *or_connect_failure_find(const or_connection_t *conn)
{
  or_connect_failure_entry_t search;
  memcpy(search.identity_digest, conn->identity_digest, DIGEST_LEN);
  search.addr = conn->base_.addr;
  search.port = conn->base_.port;
  return HT_FIND(&or_connect_failures_map, &search);
}

}  // namespace

int connection_or_connect_failed_recently(const or_connection_t *conn)
{
  const time_t now = approx_time();
  const time_t cutoff = now - OR_CONNECT_FAILURE_LIFETIME;
  if (now >= or_connect_failure_map_next_cleanup_ts) {
    HT_FOREACH_FN(&or_connect_failures_map, [cutoff](or_connect_failure_entry_t *e) {
      if (e->last_failed_connect_ts > cutoff)
        return false;
      zub_free(e);
      return true;
    });
    or_connect_failure_map_next_cleanup_ts = now + OR_CONNECT_FAILURE_CLEANUP_INTERVAL;
  }
  const or_connect_failure_entry_t *e = or_connect_failure_find(conn);
  return e && e->last_failed_connect_ts > cutoff;
}

unsigned connection_or_connect_failure_map_size(void)
{
  return HT_SIZE(&or_connect_failures_map);
}

void connection_or_clear_connect_failure_map(void)
{
  HT_FOREACH_FN(&or_connect_failures_map, [](or_connect_failure_entry_t *e) {
    zub_free(e);
    return true;
  });
  HT_CLEAR(&or_connect_failures_map);
  or_connect_failure_map_next_cleanup_ts = 0;
}

// Controller and bootstrap reports of the failure join with the control
// port's OR-connection events.
void connection_or_connect_failed(or_connection_t *conn, int, const char *)
{
  or_connect_failure_entry_t *e = or_connect_failure_find(conn);
  if (!e) {
    e = zub_new_zero<or_connect_failure_entry_t>();
    memcpy(e->identity_digest, conn->identity_digest, DIGEST_LEN);
    e->addr = conn->base_.addr;
    e->port = conn->base_.port;
    HT_INSERT(&or_connect_failures_map, e);
  }
  e->last_failed_connect_ts = approx_time();
}

// ---- Connections that died before opening

namespace {

strmap_t *broken_connection_counts = nullptr;
bool disable_broken_connection_counts = false;

}  // namespace

void connection_or_note_state_when_broken(or_connection_t *orconn)
{
  if (disable_broken_connection_counts)
    return;
  zub_require(orconn->base_.type == CONN_TYPE_OR || orconn->base_.type == CONN_TYPE_EXT_OR);
  char tls_state[128] = "not started";
  if (orconn->tls)
    zub_tls_get_state_description(orconn->tls, tls_state, sizeof(tls_state));
  char key[256];
  zub_snprintf(key, sizeof(key), "%s with SSL state %s",
               conn_state_to_string(orconn->base_.type, orconn->base_.state), tls_state);
  log_info(LD_HANDSHAKE, "Connection died in state '%s'", key);
  if (!broken_connection_counts)
    broken_connection_counts = strmap_new();
  const intptr_t n = reinterpret_cast<intptr_t>(strmap_get(broken_connection_counts, key));
  strmap_set(broken_connection_counts, key, reinterpret_cast<void *>(n + 1));
}

void connection_or_report_broken_states(int severity, log_domain_mask_t domain)
{
  if (!broken_connection_counts || disable_broken_connection_counts)
    return;
  std::vector<std::pair<intptr_t, std::string>> items;
  intptr_t total = 0;
  for (strmap_iter_t it = strmap_iter_init(broken_connection_counts); !strmap_iter_done(it);
       it = strmap_iter_next(broken_connection_counts, it)) {
    const char *key;
    void *val;
    strmap_iter_get(it, &key, &val);
    items.emplace_back(reinterpret_cast<intptr_t>(val), key);
    total += reinterpret_cast<intptr_t>(val);
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  log_fn(severity, domain, "%d connections have failed%s", int(total),
         items.size() > 10 ? ". Top reasons:" : ":");
  constexpr size_t MAX_REASONS_TO_REPORT = 11;
  for (size_t i = 0; i < items.size() && i < MAX_REASONS_TO_REPORT; ++i)
    log_fn(severity, domain, " %d connections died in state %s", int(items[i].first),
           items[i].second.c_str());
}

void clear_broken_connection_map(int stop_recording)
{
  strmap_free_(broken_connection_counts, nullptr);
  broken_connection_counts = nullptr;
  if (stop_recording)
    disable_broken_connection_counts = true;
}
