#include "core/or/connection_or.h"
#include "core/or/connection_or_internal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/mainloop.h"
#include "core/or/cell.h"
#include "core/or/channel.h"
#include "core/or/channelpadding.h"
#include "core/or/channeltls.h"
#include "core/or/circuitstats.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/scheduler.h"
#include "core/proto/proto_cell.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/container/ht.h"
#include "lib/container/map.h"
#include "lib/ctime/siphash_global.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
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
  if (bool(or_conn->is_canonical) == bool(is_canonical) && or_conn->idle_timeout != 0)
    return;
  or_conn->is_canonical = !!is_canonical;
  channel_t *chan = or_conn->chan ? channel_tls_to_base(or_conn->chan) : nullptr;
  // The field holds 16 bits; a consensus may ask for longer.
  const int timeout = channelpadding_get_channel_idle_timeout(chan, is_canonical);
  or_conn->idle_timeout = uint16_t(std::min(timeout, int(UINT16_MAX)));
  log_info(LD_CIRC, "Channel %lu chose an idle timeout of %d.",
           chan ? static_cast<unsigned long>(chan->global_identifier) : 0ul,
           int(or_conn->idle_timeout));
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

void connection_or_set_identity_digest(or_connection_t *conn, const char *rsa_digest_in,
                                       const ed25519_public_key_t *ed_id)
{
  zub_require(conn);
  zub_require(rsa_digest_in);
  // A copy: the caller may pass the connection's own digest, which the
  // clearing below wipes.
  char rsa_digest[DIGEST_LEN];
  memcpy(rsa_digest, rsa_digest_in, DIGEST_LEN);
  channel_t *chan = conn->chan ? channel_tls_to_base(conn->chan) : nullptr;
  char ed_text[ED25519_BASE64_LEN + 1] = "<null>";
  if (ed_id)
    ed25519_public_to_base64(ed_text, ed_id);
  char old_ed_text[ED25519_BASE64_LEN + 1] = "<null>";
  if (chan)
    ed25519_public_to_base64(old_ed_text, &chan->ed25519_identity);
  log_info(LD_HANDSHAKE, "Set identity digest for %p (%s): %s %s.", static_cast<void *>(conn),
           conn->base_.address ? escaped_safe_str(conn->base_.address) : "(unnamed)",
           hex_str(rsa_digest, DIGEST_LEN), ed_text);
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
  if (conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3)
    or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 0);
  if (conn->chan)
    channel_timestamp_active(channel_tls_to_base(conn->chan));
}

namespace {

// Fixed-size cells go into chunks of a whole TLS record: the output goes to
// TLS one chunk at a time, a record each, and a record for every default
// chunk (eight cells) costs a write here and two reads at the peer. Cells
// fill each chunk to its end, running on into the next, so that a write
// allowance of 32 cells makes one full record, not one of 31 and another
// of a single cell.
constexpr size_t OR_CELL_CHUNK_ALLOC = 16384;

void add_cell_to_outbuf(const packed_cell_t *packed, size_t len, or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  const char *body = reinterpret_cast<const char *>(packed->body);
  // A connection that takes no more output is given no chunk either.
  if (!base->marked_for_close || base->hold_open_until_flushed) {
    const size_t slack = buf_slack(base->outbuf);
    if (slack < len) {
      if (slack) {
        connection_buf_add(body, slack, base);
        body += slack;
        len -= slack;
      }
      buf_add_chunk_with_capacity(base->outbuf, OR_CELL_CHUNK_ALLOC - CHUNK_OVERHEAD, 0);
    }
  }
  connection_buf_add(body, len, base);
}

}  // namespace

void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn)
{
  zub_require(cell);
  zub_require(conn);
  packed_cell_t packed;
  cell_pack(&packed, cell, conn->wide_circ_ids);
  const bool padding = cell->command == CELL_PADDING;
  rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  if (padding)
    rep_hist_padding_count_write(PADDING_TYPE_CELL);
  add_cell_to_outbuf(&packed, get_cell_network_size(conn->wide_circ_ids), conn);
  if (conn->chan) {
    channel_t *chan = channel_tls_to_base(conn->chan);
    channel_timestamp_active(chan);
    if (chan->currently_padding) {
      rep_hist_padding_count_write(PADDING_TYPE_ENABLED_TOTAL);
      if (padding)
        rep_hist_padding_count_write(PADDING_TYPE_ENABLED_CELL);
    }
  }
  if (conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3)
    or_handshake_state_record_cell(conn, conn->handshake_state, cell, 0);
}

void connection_or_write_packed_cell_to_buf(const packed_cell_t *cell, size_t len,
                                            or_connection_t *conn)
{
  zub_require(cell);
  zub_require(conn);
  zub_require(len <= sizeof(cell->body));
  add_cell_to_outbuf(cell, len, conn);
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
  connection_or_close_normally(conn, 1);
  return 0;
}
// ---- Opening, input and the connection layer's hooks

namespace {

connection_or_hooks_t hooks;

const char *ed_or_none(const ed25519_public_key_t *ed, char *buf)
{
  if (!ed || ed25519_public_key_is_zero(ed))
    return "no ed25519 key";
  ed25519_public_to_base64(buf, ed);
  return buf;
}

void set_nickname_from_digest(or_connection_t *conn)
{
  zub_free(conn->nickname);
  conn->nickname = static_cast<char *>(zub_malloc(HEX_DIGEST_LEN + 2));
  conn->nickname[0] = '$';
  base16_encode(conn->nickname + 1, HEX_DIGEST_LEN + 1, conn->identity_digest, DIGEST_LEN);
}

// Reads every complete cell off the input and hands each to the channel's
// front door; the handlers ignore cells once the connection is marked.
int connection_or_process_cells_from_inbuf(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  // One read's cells (a few records) are handled far within the coarse
  // clock's resolution: their channel stamps and queue stamps share one
  // reading, where each cell read the clock three times.
  monotime_coarse_hold_t hold;
  cell_queues_check_hold_t memory_check_hold;
  // Neither changes while one read's cells are handled (approx_time and the
  // options move between loop turns only): the liveness note of every cell
  // after the read's first would change nothing, and the mode is read once.
  bool noted_live = false;
  const auto note_live = [&noted_live] {
    if (!noted_live) {
      circuit_build_times_network_is_live(get_circuit_build_times_mutable());
      noted_live = true;
    }
  };
  // On a relay, relay cells stay in wire form, so that one passed on is
  // decrypted and queued where it lies; a client reads all its relay cells
  // itself and is spared a copy by unpacking them at once.
  const bool relay_form = server_mode(get_options());
  // Guards learn that we are online once per read: the note is the read's
  // time, the same for each of its cells.
  bool connectivity_noted = false;
  for (;;) {
    log_debug(LD_OR, "%d: starting, inbuf_datalen %d (%d pending in tls object).", base->s,
              int(connection_get_inbuf_len(base)),
              conn->tls ? zub_tls_get_pending_bytes(conn->tls) : 0);
    const size_t cell_network_size = get_cell_network_size(conn->wide_circ_ids);
    const size_t header_len = cell_network_size - CELL_PAYLOAD_SIZE;
    const bool packed_form =
        relay_form && conn->chan && conn->chan->base_.packed_relay_cell_handler;
    // A relay cell lying whole in the head chunk is taken from there at
    // once: RELAY and RELAY_EARLY are fixed-size on every link protocol, so
    // the variable-length test, made where the ID width follows the link
    // protocol as here, would find nothing.
    const char *wire = nullptr;
    if (packed_form &&
        bool(conn->wide_circ_ids) == (conn->link_proto >= MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS)) {
      wire = buf_head_holding(base->inbuf, cell_network_size);
      if (wire && wire[header_len - 1] != CELL_RELAY && wire[header_len - 1] != CELL_RELAY_EARLY)
        wire = nullptr;
    }
    if (!wire) {
      var_cell_t *var_cell = nullptr;
      if (fetch_var_cell_from_buf(base->inbuf, &var_cell, conn->link_proto)) {
        if (!var_cell)
          return 0;  // a variable cell, not complete yet
        if (conn->chan)
          channel_timestamp_active(channel_tls_to_base(conn->chan));
        note_live();
        channel_tls_handle_var_cell(var_cell, conn);
        var_cell_free(var_cell);
        continue;
      }
      if (connection_get_inbuf_len(base) < cell_network_size)
        return 0;
    }
    note_live();
    bool relay_cell = wire != nullptr;
    if (!relay_cell && packed_form) {
      uint8_t header[5];
      buf_peek(base->inbuf, header, header_len);
      relay_cell = header[header_len - 1] == CELL_RELAY || header[header_len - 1] == CELL_RELAY_EARLY;
    }
    // A relay cell in wire form stamps its channel where it is received
    // (or refused), once.
    if (!relay_cell && conn->chan)
      channel_timestamp_active(channel_tls_to_base(conn->chan));
    if (relay_cell) {
      packed_cell_t *packed = packed_cell_new_unfilled(cell_network_size);
      if (wire) {
        memcpy(packed->body, wire, cell_network_size);
        buf_drain(base->inbuf, cell_network_size);
      } else {
        connection_buf_get_bytes(reinterpret_cast<char *>(packed->body), cell_network_size, base);
      }
      channel_tls_handle_packed_relay_cell(packed, conn, connectivity_noted);
      continue;
    }
    // A cell that lies whole in the head chunk is unpacked from there; one
    // cut by a chunk's end is put together first.
    cell_t cell;
    if (const char *head = buf_head_holding(base->inbuf, cell_network_size)) {
      cell_unpack(&cell, reinterpret_cast<const uint8_t *>(head), conn->wide_circ_ids);
      buf_drain(base->inbuf, cell_network_size);
    } else {
      uint8_t buf[CELL_MAX_NETWORK_SIZE];
      connection_buf_get_bytes(reinterpret_cast<char *>(buf), cell_network_size, base);
      cell_unpack(&cell, buf, conn->wide_circ_ids);
    }
    channel_tls_handle_cell(&cell, conn);
  }
}

}  // namespace

connection_or_hooks_t *connection_or_hooks(void)
{
  return &hooks;
}

void connection_or_hooks_reset(void)
{
  hooks = connection_or_hooks_t();
}

void connection_or_change_state(or_connection_t *conn, uint8_t state)
{
  zub_require(conn);
  const uint8_t old_state = conn->base_.state;
  conn->base_.state = state;
  if (conn->chan)
    channel_tls_handle_state_change_on_orconn(conn->chan, conn, old_state, state);
}

or_connection_t *connection_or_connect(const zub_addr_t *addr, uint16_t port,
                                       const char *id_digest, const ed25519_public_key_t *ed_id,
                                       channel_tls_t *chan)
{
  zub_require(addr);
  zub_require(id_digest);
  const or_options_t *options = get_options();
  if (server_mode(options)) {
    if (hooks.router_digest_is_me(id_digest)) {
      log_info(LD_PROTOCOL, "Client asked me to connect to myself. Refusing.");
      return nullptr;
    }
    if (ed_id && hooks.router_ed25519_id_is_me(ed_id)) {
      log_info(LD_PROTOCOL,
               "Client asked me to connect to myself by Ed25519 identity. Refusing.");
      return nullptr;
    }
  }

  connection_t *base = connection_new(CONN_TYPE_OR, zub_addr_family(addr));
  or_connection_t *conn = TO_OR_CONN(base);
  conn->chan = chan;
  chan->conn = conn;
  connection_or_init_conn_from_address(conn, addr, port, id_digest, ed_id, 1);

  if (connection_or_connect_failed_recently(conn)) {
    log_info(LD_GENERAL, "Can't connect to identity %s at %s:%u because we failed earlier. "
                         "Refusing.",
             hex_str(id_digest, DIGEST_LEN), fmt_addr(addr), unsigned(port));
    conn->chan = nullptr;
    chan->conn = nullptr;
    connection_free_(base);
    return nullptr;
  }

  connection_or_change_state(conn, OR_CONN_STATE_CONNECTING);
  control_event_or_conn_status(conn, OR_CONN_EVENT_LAUNCHED, 0);
  conn->is_outgoing = 1;

  zub_addr_t proxy_addr;
  uint16_t proxy_port = 0;
  int proxy_type = PROXY_TYPE_NONE;
  if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, base) < 0) {
    log_warn(LD_GENERAL,
             "Tried to connect to '%s' through a proxy, but the proxy address could not be "
             "found.",
             fmt_addrport(&base->addr, base->port));
    conn->chan = nullptr;
    chan->conn = nullptr;
    connection_free_(base);
    return nullptr;
  }
  conn->proxy_type = unsigned(proxy_type) & 3u;
  const zub_addr_t *target = &base->addr;
  uint16_t target_port = base->port;
  if (proxy_type != PROXY_TYPE_NONE) {
    target = &proxy_addr;
    target_port = proxy_port;
    base->proxy_state = PROXY_INFANT;
  }

  int socket_error = 0;
  switch (connection_connect(base, base->address, target, target_port, &socket_error)) {
    case -1:
      connection_or_connect_failed(conn, errno_to_orconn_end_reason(socket_error),
                                   strerror(socket_error));
      conn->chan = nullptr;
      chan->conn = nullptr;
      connection_free_(base);
      return nullptr;
    case 0:
      connection_watch_events(base, watchable_events_t(READ_EVENT | WRITE_EVENT));
      return conn;
    default:
      if (connection_or_finished_connecting(conn) < 0) {
        // Marked for close already; the caller releases the channel.
        conn->chan = nullptr;
        chan->conn = nullptr;
        return nullptr;
      }
      return conn;
  }
}

int connection_or_finished_connecting(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->state == OR_CONN_STATE_CONNECTING);
  log_debug(LD_HANDSHAKE, "OR connect() to router at %s:%u finished.",
            fmt_addr(&base->addr), unsigned(base->port));
  control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);
  control_event_boot_first_orconn();
  if (conn->proxy_type != PROXY_TYPE_NONE) {
    if (connection_proxy_connect(base, conn->proxy_type) < 0) {
      connection_or_close_for_error(conn, 0);
      return -1;
    }
    connection_start_reading(base);
    connection_or_change_state(conn, OR_CONN_STATE_PROXY_HANDSHAKING);
    return 0;
  }
  if (connection_tls_start_handshake(conn, 0) < 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  return 0;
}

int connection_or_process_inbuf(or_connection_t *conn)
{
  connection_t *base = &conn->base_;
  switch (base->state) {
    case OR_CONN_STATE_PROXY_HANDSHAKING: {
      int r = connection_read_proxy_handshake(base);
      if (r == 1) {
        zub_require(base->proxy_state == PROXY_CONNECTED);
        if (connection_tls_start_handshake(conn, 0) < 0)
          r = -1;
        if (conn->chan)
          channel_timestamp_active(channel_tls_to_base(conn->chan));
      }
      if (r < 0)
        connection_or_close_for_error(conn, 0);
      return r;
    }
    case OR_CONN_STATE_TLS_SERVER_RENEGOTIATING:
    case OR_CONN_STATE_OR_HANDSHAKING_V2:
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
    case OR_CONN_STATE_OPEN: return connection_or_process_cells_from_inbuf(conn);
    default: {
      const size_t n = connection_get_inbuf_len(base);
      if (!n)
        return 0;
      log_fn(get_protocol_warning_severity_level(), LD_NET,
             "Accumulated too much data (%d bytes) on nonopen OR connection %s %s:%u in state "
             "%s; closing.",
             int(n), connection_or_nonopen_was_started_here(conn) ? "to" : "from",
             safe_str_client(base->address), base->port,
             conn_state_to_string(base->type, base->state));
      connection_or_close_for_error(conn, 0);
      return -1;
    }
  }
}

// Below this many queued bytes a link asks the scheduler for more cells.
constexpr size_t OR_CONN_LOWWATER = 16 * 1024;

int connection_or_has_cells_queued(or_connection_t *conn)
{
  return conn->chan && channel_more_to_flush(channel_tls_to_base(conn->chan));
}

int connection_or_flushed_some(or_connection_t *conn)
{
  if (!conn->chan)
    return 0;
  channel_t *chan = channel_tls_to_base(conn->chan);
  channel_timestamp_active(chan);
  if (connection_get_outbuf_len(&conn->base_) < OR_CONN_LOWWATER)
    scheduler_channel_wants_writes(chan);
  return 0;
}

void connection_or_about_to_close(or_connection_t *or_conn)
{
  connection_t *base = &or_conn->base_;
  channel_tls_t *tlschan = or_conn->chan;
  if (tlschan) {
    channel_t *chan = channel_tls_to_base(tlschan);
    // A connection freed without a close through its channel still ends it.
    if (!CHANNEL_CONDEMNED(chan))
      channel_close_from_lower_layer(chan);
    channel_closed(chan);
    tlschan->conn = nullptr;
    or_conn->chan = nullptr;
  }
  if (base->state != OR_CONN_STATE_OPEN && connection_or_nonopen_was_started_here(or_conn)) {
    connection_or_note_state_when_broken(or_conn);
    if (tlschan)
      hooks.entry_guard_chan_failed(channel_tls_to_base(tlschan));
    if (base->state >= OR_CONN_STATE_TLS_HANDSHAKING) {
      const int reason = tls_error_to_orconn_end_reason(or_conn->tls_error);
      control_event_or_conn_status(or_conn, OR_CONN_EVENT_FAILED, reason);
      if (!authdir_mode_tests_reachability(get_options()))
        control_event_bootstrap_prob_or(orconn_end_reason_to_control_string(reason), reason,
                                        or_conn);
    }
  } else if (base->state == OR_CONN_STATE_OPEN &&
             (base->hold_open_until_flushed || !zub_digest_is_zero(or_conn->identity_digest))) {
    control_event_or_conn_status(or_conn, OR_CONN_EVENT_CLOSED,
                                 tls_error_to_orconn_end_reason(or_conn->tls_error));
  }
}

void connection_or_init_conn_from_address(or_connection_t *conn, const zub_addr_t *addr,
                                          uint16_t port, const char *id_digest,
                                          const ed25519_public_key_t *ed_id, int started_here)
{
  char ed_text[ED25519_BASE64_LEN + 1];
  log_debug(LD_HANDSHAKE, "init conn from address %s: %s, %s (%d)", fmt_addr(addr),
            hex_str(id_digest, DIGEST_LEN), ed_or_none(ed_id, ed_text), started_here);
  connection_or_set_identity_digest(conn, id_digest, ed_id);
  connection_or_update_token_buckets_helper(conn, 1, get_options());
  conn->base_.port = port;
  zub_addr_copy(&conn->base_.addr, addr);
  zub_addr_copy(&conn->real_addr, addr);
  connection_or_check_canonicity(conn, started_here);
}

void connection_or_check_canonicity(or_connection_t *conn, int started_here)
{
  connection_t *base = &conn->base_;
  const node_t *node = node_get_by_id(conn->identity_digest);
  const ed25519_public_key_t *chan_ed =
      conn->chan ? &conn->chan->base_.ed25519_identity : nullptr;
  const bool ed_mismatch = node && node_supports_ed25519_link_authentication(node, 0) &&
                           !node_ed25519_id_matches(node, chan_ed);
  if (!node || ed_mismatch) {
    set_nickname_from_digest(conn);
    zub_free(base->address);
    base->address = zub_addr_to_str_dup(&conn->real_addr);
  } else {
    zub_addr_port_t orport;
    node_get_pref_orport(node, &orport);
    if (zub_addr_compare(&base->addr, &orport.addr, CMP_EXACT) == 0)
      connection_or_set_canonical(conn, 1);
    if (!started_here) {
      zub_addr_copy(&base->addr, &orport.addr);
      base->port = orport.port;
    }
    zub_free(conn->nickname);
    conn->nickname = zub_strdup(node_get_nickname(node));
    zub_free(base->address);
    base->address = zub_addr_to_str_dup(&orport.addr);
  }
  if (conn->chan)
    channel_tls_update_marks(conn);
}

int connection_or_client_learned_peer_id(or_connection_t *conn, const uint8_t *rsa_peer_id,
                                         const ed25519_public_key_t *ed_peer_id)
{
  zub_require(conn->chan);
  const or_options_t *options = get_options();
  channel_t *chan = channel_tls_to_base(conn->chan);
  const char *peer_id = reinterpret_cast<const char *>(rsa_peer_id);
  const bool expected_rsa = !zub_digest_is_zero(conn->identity_digest);
  const bool expected_ed = !ed25519_public_key_is_zero(&chan->ed25519_identity);
  char ed_text[ED25519_BASE64_LEN + 1];
  log_info(LD_HANDSHAKE, "learned peer id for %p (%s): %s, %s", static_cast<void *>(conn),
           fmt_addr(&conn->base_.addr), hex_str(peer_id, DIGEST_LEN),
           ed_or_none(ed_peer_id, ed_text));

  bool changed = false;
  if (!expected_rsa && !expected_ed) {
    log_info(LD_HANDSHAKE, "(we had no ID in mind when we made this connection.");
    connection_or_set_identity_digest(conn, peer_id, ed_peer_id);
    set_nickname_from_digest(conn);
    log_info(LD_HANDSHAKE,
             "Connected to router %s at %s:%d without knowing its key. Hoping for the best.",
             conn->nickname, fmt_addr(&conn->base_.addr), conn->base_.port);
    channel_hooks()->learned_router_identity(&conn->base_.addr, conn->base_.port, peer_id,
                                             ed_peer_id);
    changed = true;
  } else {
    const bool rsa_mismatch =
        expected_rsa && memcmp(conn->identity_digest, peer_id, DIGEST_LEN) != 0;
    const bool ed_mismatch =
        expected_ed && (!ed_peer_id || !ed25519_pubkey_eq(ed_peer_id, &chan->ed25519_identity));
    if (rsa_mismatch || ed_mismatch) {
      int severity;
      const char *extra = "";
      if (server_mode(options) ||
          rend_allow_non_anonymous_connection(options)) {
        severity = get_protocol_warning_severity_level();
      } else if (!networkstatus_get_reasonably_live_consensus(approx_time(), FLAV_MICRODESC) &&
                 !router_digest_is_trusted_dir(conn->identity_digest) &&
                 router_digest_is_fallback_dir(conn->identity_digest)) {
        severity = LOG_INFO;
        extra = " Zub will try a different fallback.";
      } else {
        severity = LOG_WARN;
      }
      char expected_ed_text[ED25519_BASE64_LEN + 1];
      char expected_hex[HEX_DIGEST_LEN + 1];
      base16_encode(expected_hex, sizeof(expected_hex), conn->identity_digest, DIGEST_LEN);
      log_fn(severity, LD_HANDSHAKE,
             "Tried connecting to router at %s:%d, but RSA + ed25519 identity keys were not as "
             "expected: wanted %s + %s but got %s + %s.%s",
             fmt_addr(&conn->base_.addr), conn->base_.port, expected_hex,
             ed_or_none(expected_ed ? &chan->ed25519_identity : nullptr, expected_ed_text),
             hex_str(peer_id, DIGEST_LEN), ed_or_none(ed_peer_id, ed_text), extra);
      hooks.entry_guard_chan_failed(chan);
      if (!authdir_mode_tests_reachability(options))
        control_event_bootstrap_problem("Unexpected identity in router certificate",
                                        orconn_end_reason_to_control_string(
                                            END_OR_CONN_REASON_OR_IDENTITY),
                                        &conn->base_, 1);
      return -1;
    }
    if (!expected_ed && ed_peer_id && !ed25519_public_key_is_zero(ed_peer_id)) {
      log_info(LD_HANDSHAKE, "(We had no Ed25519 ID in mind when we made this connection.)");
      connection_or_set_identity_digest(conn, conn->identity_digest, ed_peer_id);
      changed = true;
    }
  }
  if (changed)
    connection_or_check_canonicity(conn, conn->handshake_state
                                             ? conn->handshake_state->started_here
                                             : connection_or_nonopen_was_started_here(conn));
  if (authdir_mode_tests_reachability(options))
    hooks.dirserv_orconn_tls_done(&conn->base_.addr, conn->base_.port, conn->identity_digest,
                                  ed_peer_id);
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

void connection_or_connect_failed(or_connection_t *conn, int reason, const char *msg)
{
  control_event_or_conn_status(conn, OR_CONN_EVENT_FAILED, reason);
  if (!authdir_mode_tests_reachability(get_options()))
    control_event_bootstrap_prob_or(msg, reason, conn);
  or_connect_failure_entry_t *e = or_connect_failure_find(conn);
  if (!e) {
    e = zub_new_zero<or_connect_failure_entry_t>();
    memcpy(e->identity_digest, conn->identity_digest, DIGEST_LEN);
    e->addr = conn->base_.addr;
    e->port = conn->base_.port;
    HT_INSERT(&or_connect_failures_map, e);
  }
  e->last_failed_connect_ts = approx_time();

  // A relay a client could not reach stays out of its new paths until a
  // link to it opens or a consensus lists it running: kept in, it went on
  // being chosen as middle or exit, and every circuit through it failed.
  // Configured entries are tried again by their own rules, and a proxy's
  // failure says nothing of the relay.
  const or_options_t *options = get_options();
  if (!server_mode(options) && conn->proxy_type == PROXY_TYPE_NONE &&
      !zub_digest_is_zero(conn->identity_digest) && !hooks.entry_list_is_constrained(options))
    hooks.router_set_status.get_or(router_set_status)(conn->identity_digest, 0);
}

// ---- Connections that died before opening

namespace {

strmap_t *broken_connection_counts = nullptr;

}  // namespace

bool disable_broken_connection_counts = false;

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
