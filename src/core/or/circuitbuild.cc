#include "core/or/circuitbuild.h"

#include <cinttypes>
#include <cstring>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitstats.h"
#include "core/or/circuituse.h"
#include "core/or/command.h"
#include "core/or/connection_or.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

namespace {

circuitbuild_hooks_t hooks;

// How many random IDs a channel is asked about before the circuit fails.
constexpr int kMaxCircIdAttempts = 64;

// The first hop in the ring that is not open, or null.
crypt_path_t *first_unopen_hop(origin_circuit_t *circ)
{
  crypt_path_t *hop = circ->cpath;
  if (!hop)
    return nullptr;
  do {
    if (hop->state != CPATH_STATE_OPEN)
      return hop;
    hop = hop->next;
  } while (hop != circ->cpath);
  return nullptr;
}

const char *hop_description(const extend_info_t *ei)
{
  const node_t *node = node_get_by_id(reinterpret_cast<const char *>(ei->identity_digest));
  return node ? node_describe(node) : "<unnamed>";
}

bool is_onehop_tunnel(const origin_circuit_t *circ)
{
  return circ->build_state && circ->build_state->onehop_tunnel;
}

circid_t get_unique_circ_id_by_chan(channel_t *chan)
{
  if (chan->circ_id_type == CIRC_ID_TYPE_NEITHER) {
    log_warn(LD_BUG, "Trying to pick a circuit ID for a connection from a client with no "
                     "identity.");
    return 0;
  }
  const circid_t max_range = chan->wide_circ_ids ? (1u << 31) : (1u << 15);
  const circid_t mask = max_range - 1;
  const circid_t high_bit = chan->circ_id_type == CIRC_ID_TYPE_HIGHER ? max_range : 0;
  unsigned n_with_circ = 0, n_pending_destroy = 0, n_weird_pending_destroy = 0;
  int64_t total_pending_age = 0, max_pending_age = 0;
  const time_t now = approx_time();
  for (int attempt = 0; attempt < kMaxCircIdAttempts; ++attempt) {
    circid_t id;
    do {
      uint32_t r;
      crypto_rand(reinterpret_cast<char *>(&r), sizeof(r));
      id = r & mask;
    } while (id == 0);
    id |= high_bit;
    const int in_use = circuit_id_in_use_on_channel(id, chan);
    if (!in_use)
      return id;
    if (in_use == 1) {
      ++n_with_circ;
      continue;
    }
    ++n_pending_destroy;
    const time_t since = circuit_id_when_marked_unusable_on_channel(id, chan);
    if (since) {
      const int64_t age = int64_t(now - since);
      total_pending_age += age;
      if (age > max_pending_age)
        max_pending_age = age;
    } else {
      ++n_weird_pending_destroy;
    }
  }
  if (char *suffix = rate_limit_log(&chan->last_warned_circ_ids_exhausted, now)) {
    // No pending-destroy IDs leaves no average to take.
    const long average = n_pending_destroy ? long(total_pending_age / n_pending_destroy) : 0;
    log_warn(LD_CIRC,
             "No unused circIDs found on channel %s wide circID support, with %u inbound and %u "
             "outbound circuits. Found %u circuit IDs in use by circuits, and %u with pending "
             "destroy cells. (%u of those were marked bogusly.) The ones with pending destroy "
             "cells have been marked unusable for an average of %ld seconds and a maximum of %ld "
             "seconds. This channel is %ld seconds old. Failing a circuit.%s",
             chan->wide_circ_ids ? "with" : "without", unsigned(chan->num_p_circuits),
             unsigned(chan->num_n_circuits), n_with_circ, n_pending_destroy,
             n_weird_pending_destroy, average, long(max_pending_age),
             long(now - chan->timestamp_created), suffix);
    zub_free(suffix);
    if (chan->cmux) {
      log_warn(LD_CIRC,
               "  Circuitmux on this channel has %u circuits, of which %u are active. It says it "
               "has %ld destroy cells queued.",
               circuitmux_num_circuits(chan->cmux), circuitmux_num_active_circuits(chan->cmux),
               long(circuitmux_count_queued_destroy_cells(chan, chan->cmux)));
      channel_dump_statistics(chan, LOG_WARN);
    } else {
      log_warn(LD_BUG, "  This channel somehow has no cmux on it!");
    }
  }
  return 0;
}

// CREATE_FAST saves the public-key work where the first hop's key is not
// known, or where the link's own authentication is trusted instead.
bool should_use_create_fast_for_circuit(origin_circuit_t *circ)
{
  if (!circuit_has_usable_onion_key(circ))
    return true;
  // A relay's circuits must not look like a client's.
  if (public_server_mode(get_options()))
    return false;
  return networkstatus_get_param(nullptr, "usecreatefast", 0, 0, 1) != 0;
}

int circuit_build_no_more_hops(origin_circuit_t *circ)
{
  uint8_t state = CIRCUIT_STATE_OPEN;
  int usable_now = 1;
  if (circ->guard_state) {
    const int r = hooks.entry_guard_succeeded(&circ->guard_state);
    if (r == 1) {
      state = CIRCUIT_STATE_OPEN;
    } else if (r == 0) {
      state = CIRCUIT_STATE_GUARD_WAIT;
      usable_now = 0;
    } else {
      zub_expect(r == -1);
      return -END_CIRC_REASON_INTERNAL;
    }
  } else if (circuit_get_cpath_len(circ) > 1 &&
             circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
             circ->base_.purpose != CIRCUIT_PURPOSE_TESTING && get_options()->UseEntryGuards) {
    log_warn(LD_BUG, "%d-hop circuit %p with purpose %d has no guard state",
             circuit_get_cpath_len(circ), static_cast<void *>(circ), int(circ->base_.purpose));
  }
  circuit_set_state(&circ->base_, state);
  log_info(LD_CIRC, "circuit built!");
  circuit_reset_failure_count(0);
  if (is_onehop_tunnel(circ) || circ->has_opened)
    control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_STATUS, 0);
  hooks.pathbias_count_build_success(circ);
  if (usable_now)
    circuit_has_opened(circ);

  if (!have_completed_a_circuit() && !is_onehop_tunnel(circ)) {
    const or_options_t *options = get_options();
    note_that_we_completed_a_circuit();
    log_info(LD_GENERAL,
             "Zub has successfully opened a circuit. Looks like client functionality is "
             "working.");
    control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0);
    control_event_client_status(LOG_NOTICE, "CIRCUIT_ESTABLISHED");
    clear_broken_connection_map(1);
    if (server_mode(options) && !hooks.check_whether_orport_reachable(options)) {
      inform_testing_reachability();
      hooks.router_do_reachability_checks(1, 1);
    }
  }
  if (circ->base_.purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  return 0;
}

// One path element: the identity, or with verbose names the relay's
// verbose nickname.
char *path_element(const crypt_path_t *hop, int verbose_names)
{
  const extend_info_t *ei = hop->extend_info;
  const char *id = reinterpret_cast<const char *>(ei->identity_digest);
  if (verbose_names) {
    if (const node_t *node = node_get_by_id(id)) {
      char name[MAX_VERBOSE_NICKNAME_LEN + 1];
      node_get_verbose_nickname(node, name);
      return zub_strdup(name);
    }
  }
  char elt[HEX_DIGEST_LEN + 2];
  elt[0] = '$';
  base16_encode(elt + 1, HEX_DIGEST_LEN + 1, ei->identity_digest, DIGEST_LEN);
  if (verbose_names && is_legal_nickname(ei->nickname)) {
    char *named = nullptr;
    zub_asprintf(&named, "%s~%s", elt, ei->nickname);
    return named;
  }
  return zub_strdup(elt);
}

const char *hop_state_word(uint8_t state)
{
  switch (state) {
    case CPATH_STATE_OPEN: return "open";
    case CPATH_STATE_AWAITING_KEYS: return "waiting for keys";
    default: return "closed";
  }
}

char *circuit_list_path_impl(origin_circuit_t *circ, int verbose, int verbose_names)
{
  smartlist_t *elements = smartlist_new();
  if (verbose) {
    const cpath_build_state_t *bs = circ->build_state;
    const char *nickname = bs && bs->chosen_exit && bs->chosen_exit->nickname[0]
                               ? bs->chosen_exit->nickname
                               : "*unnamed*";
    char *header = nullptr;
    zub_asprintf(&header, "%s%s circ (length %d%s%s):",
                 bs && bs->is_internal ? "internal" : "exit",
                 bs && bs->need_uptime ? " (high-uptime)" : "", bs ? bs->desired_path_len : 0,
                 circ->base_.state == CIRCUIT_STATE_OPEN ? "" : ", last hop ",
                 circ->base_.state == CIRCUIT_STATE_OPEN ? "" : nickname);
    smartlist_add(elements, header);
  }
  if (crypt_path_t *hop = circ->cpath) {
    do {
      if (!hop->extend_info)
        break;
      if (!verbose && hop->state != CPATH_STATE_OPEN)
        break;
      char *elt = path_element(hop, verbose_names);
      if (verbose) {
        char *with_state = nullptr;
        zub_asprintf(&with_state, "%s(%s)", elt, hop_state_word(hop->state));
        zub_free(elt);
        elt = with_state;
      }
      smartlist_add(elements, elt);
      hop = hop->next;
    } while (hop != circ->cpath);
  }
  char *s = smartlist_join_strings(elements, verbose ? " " : ",", 0, nullptr);
  SMARTLIST_FOREACH(elements, char *, cp, zub_free(cp));
  smartlist_free(elements);
  return s;
}

}  // namespace

circuitbuild_hooks_t *circuitbuild_hooks(void)
{
  return &hooks;
}

void circuitbuild_hooks_reset(void)
{
  hooks = circuitbuild_hooks_t{};
}

int circuit_deliver_create_cell(circuit_t *circ, const create_cell_t *create_cell, int relayed)
{
  zub_require(circ);
  zub_require(circ->n_chan);
  zub_require(create_cell);
  zub_require(create_cell->cell_type == CELL_CREATE || create_cell->cell_type == CELL_CREATE_FAST ||
              create_cell->cell_type == CELL_CREATE2);
  const circid_t id = get_unique_circ_id_by_chan(circ->n_chan);
  if (!id) {
    static ratelim_t circid_warning_limit = RATELIM_INIT(9600);
    log_fn_ratelim(&circid_warning_limit, LOG_WARN, LD_CIRC, "failed to get unique circID.");
    circ->n_chan = nullptr;
    return -1;
  }
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  const int r = relayed ? create_cell_format_relayed(&cell, create_cell)
                        : create_cell_format(&cell, create_cell);
  if (r < 0) {
    log_warn(LD_CIRC, "Couldn't format create cell");
    circ->n_chan = nullptr;
    return -1;
  }
  log_debug(LD_CIRC, "Chosen circID %u.", unsigned(id));
  channel_t *chan = circ->n_chan;
  circuit_set_n_circid_chan(circ, id, chan);
  cell.circ_id = id;
  append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_OUT, 0);
  memwipe(&cell, 0, sizeof(cell));

  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    if (ocirc->cpath && ocirc->cpath->state == CPATH_STATE_CLOSED) {
      if (!CHANNEL_IS_OPEN(chan)) {
        log_warn(LD_CIRC, "Got first hop for a circuit without an opened channel. State: %s.",
                 channel_state_to_string(chan->state));
        zub_expect_once(CHANNEL_IS_OPEN(chan));
      }
      zub_gettimeofday(&circ->timestamp_began);
    }
    channel_timestamp_client(chan);
  }
  return 0;
}

int circuit_handle_first_hop(origin_circuit_t *circ)
{
  crypt_path_t *firsthop = first_unopen_hop(circ);
  zub_require(firsthop);
  zub_require(firsthop->extend_info);
  extend_info_t *ei = firsthop->extend_info;
  const or_options_t *options = get_options();

  if (zub_addr_is_internal(&ei->addr, 0) && !options->ExtendAllowPrivateAddresses &&
      !hooks.extend_info_is_a_configured_bridge(ei)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Client asked me to connect directly to a private address");
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  log_debug(LD_CIRC, "Looking for firsthop '%s'", fmt_addr(&ei->addr));
  const char *msg = nullptr;
  int should_launch = 0;
  const ed25519_public_key_t *ed_id =
      ed25519_public_key_is_zero(&ei->ed_identity) ? nullptr : &ei->ed_identity;
  channel_t *n_chan = channel_get_for_extend(reinterpret_cast<const char *>(ei->identity_digest),
                                             ed_id, &ei->addr, &msg, &should_launch);
  if (!n_chan) {
    log_info(LD_CIRC, "Next router is %s: %s", safe_str(hop_description(ei)), msg ? msg : "???");
    circ->base_.n_hop = extend_info_dup(ei);
    if (should_launch) {
      if (is_onehop_tunnel(circ))
        control_event_bootstrap(BOOTSTRAP_STATUS_CONN_DIR, 0);
      n_chan = channel_connect(&ei->addr, ei->port,
                               reinterpret_cast<const char *>(ei->identity_digest), ed_id);
      if (!n_chan) {
        log_info(LD_CIRC, "connect to firsthop failed. Closing.");
        return -END_CIRC_REASON_CONNECTFAILED;
      }
      command_setup_channel(n_chan);
    }
    log_debug(LD_CIRC, "connecting in progress (or finished). Good.");
    return 0;
  }
  zub_require(!circ->base_.n_hop);
  circ->base_.n_chan = n_chan;
  log_debug(LD_CIRC, "Conn open. Delivering first onion skin.");
  const int r = circuit_send_next_onion_skin(circ);
  if (r < 0) {
    log_info(LD_CIRC, "circuit_send_next_onion_skin failed.");
    circ->base_.n_chan = nullptr;
    return r;
  }
  return 0;
}

int circuit_send_next_onion_skin(origin_circuit_t *circ)
{
  zub_require(circ);
  if (circ->cpath->state == CPATH_STATE_CLOSED)
    return circuit_send_first_onion_skin(circ);
  zub_require(circ->cpath->state == CPATH_STATE_OPEN);
  zub_require(circ->base_.state == CIRCUIT_STATE_BUILDING);
  crypt_path_t *hop = first_unopen_hop(circ);
  circuit_build_times_handle_completed_hop(circ);
  if (hop)
    return circuit_send_intermediate_onion_skin(circ, hop);
  return circuit_build_no_more_hops(circ);
}

int circuit_send_first_onion_skin(origin_circuit_t *circ)
{
  log_debug(LD_CIRC, "First skin; sending create cell.");
  if (is_onehop_tunnel(circ)) {
    control_event_bootstrap(BOOTSTRAP_STATUS_ONEHOP_CREATE, 0);
  } else {
    control_event_bootstrap(BOOTSTRAP_STATUS_CIRCUIT_CREATE, 0);
    // Link padding applies to channels that carry full circuits.
    if (circ->base_.n_chan->channel_usage < CHANNEL_USED_FOR_FULL_CIRCS)
      circ->base_.n_chan->channel_usage = CHANNEL_USED_FOR_FULL_CIRCS;
  }

  crypt_path_t *hop = circ->cpath;
  create_cell_t cc;
  memset(&cc, 0, sizeof(cc));
  const bool fast = should_use_create_fast_for_circuit(circ);
  if (fast) {
    cc.cell_type = CELL_CREATE_FAST;
    cc.handshake_type = ONION_HANDSHAKE_TYPE_FAST;
  } else if (extend_info_supports_ntor(hop->extend_info)) {
    cc.cell_type = CELL_CREATE2;
    cc.handshake_type = ONION_HANDSHAKE_TYPE_NTOR;
  } else {
    cc.cell_type = CELL_CREATE;
    cc.handshake_type = ONION_HANDSHAKE_TYPE_TAP;
  }
  const int len = onion_skin_create(cc.handshake_type, hop->extend_info, &hop->handshake_state,
                                    cc.onionskin);
  if (len < 0) {
    log_warn(LD_CIRC, "onion_skin_create (first hop) failed.");
    return -END_CIRC_REASON_INTERNAL;
  }
  cc.handshake_len = uint16_t(len);
  const int r = circuit_deliver_create_cell(&circ->base_, &cc, 0);
  memwipe(&cc, 0, sizeof(cc));
  if (r < 0)
    return -END_CIRC_REASON_RESOURCELIMIT;
  hop->state = CPATH_STATE_AWAITING_KEYS;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_BUILDING);
  log_info(LD_CIRC, "First hop: finished sending %s cell to '%s'",
           fast ? "CREATE_FAST" : "CREATE", hop_description(hop->extend_info));
  return 0;
}

int circuit_send_intermediate_onion_skin(origin_circuit_t *circ, crypt_path_t *hop)
{
  log_debug(LD_CIRC, "starting to send subsequent skin.");
  extend_info_t *ei = hop->extend_info;
  if (!zub_addr_is_v4(&ei->addr)) {
    log_warn(LD_BUG, "Trying to extend to a non-IPv4 address.");
    return -END_CIRC_REASON_INTERNAL;
  }
  extend_cell_t ec;
  memset(&ec, 0, sizeof(ec));
  if (extend_info_supports_ntor(ei)) {
    ec.cell_type = RELAY_COMMAND_EXTEND2;
    ec.create_cell.cell_type = CELL_CREATE2;
    ec.create_cell.handshake_type = ONION_HANDSHAKE_TYPE_NTOR;
  } else {
    ec.cell_type = RELAY_COMMAND_EXTEND;
    ec.create_cell.cell_type = CELL_CREATE;
    ec.create_cell.handshake_type = ONION_HANDSHAKE_TYPE_TAP;
  }
  zub_addr_copy(&ec.orport_ipv4.addr, &ei->addr);
  ec.orport_ipv4.port = ei->port;
  zub_addr_make_unspec(&ec.orport_ipv6.addr);
  memcpy(ec.node_id, ei->identity_digest, DIGEST_LEN);
  ec.ed_pubkey = ei->ed_identity;

  const int len = onion_skin_create(ec.create_cell.handshake_type, ei, &hop->handshake_state,
                                    ec.create_cell.onionskin);
  if (len < 0) {
    log_warn(LD_CIRC, "onion_skin_create failed.");
    return -END_CIRC_REASON_INTERNAL;
  }
  ec.create_cell.handshake_len = uint16_t(len);
  log_info(LD_CIRC, "Sending extend relay cell.");
  uint8_t command = 0;
  uint16_t payload_len = 0;
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  const int r = extend_cell_format(&command, &payload_len, payload, &ec);
  memwipe(&ec, 0, sizeof(ec));
  if (r < 0) {
    log_warn(LD_CIRC, "Couldn't format extend cell");
    return -END_CIRC_REASON_INTERNAL;
  }
  // The sender uses RELAY_EARLY while the circuit's budget lasts.
  if (relay_send_command_from_edge(0, &circ->base_, command,
                                   reinterpret_cast<const char *>(payload), payload_len,
                                   hop->prev) < 0)
    return 0;  // the circuit is closed
  hop->state = CPATH_STATE_AWAITING_KEYS;
  return 0;
}

int circuit_finish_handshake(origin_circuit_t *circ, const created_cell_t *reply)
{
  const int pb = hooks.pathbias_count_build_attempt(circ);
  if (pb < 0) {
    log_info(LD_CIRC, "pathbias_count_build_attempt failed: %d", pb);
    return pb;
  }
  crypt_path_t *hop = circ->cpath->state == CPATH_STATE_AWAITING_KEYS ? circ->cpath
                                                                       : first_unopen_hop(circ);
  if (!hop) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "got extended when circ already built? Closing.");
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  zub_require(hop->state == CPATH_STATE_AWAITING_KEYS);

  uint8_t keys[CPATH_KEY_MATERIAL_LEN];
  const char *msg = nullptr;
  if (onion_skin_client_handshake(hop->handshake_state.tag, &hop->handshake_state, reply->reply,
                                  reply->handshake_len, keys, sizeof(keys),
                                  reinterpret_cast<uint8_t *>(hop->rend_circ_nonce), &msg) < 0) {
    if (msg)
      log_warn(LD_CIRC, "onion_skin_client_handshake failed: %s", msg);
    memwipe(keys, 0, sizeof(keys));
    return -END_CIRC_REASON_ZUBPROTOCOL;
  }
  onion_handshake_state_release(&hop->handshake_state);
  const int r = circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys),
                                          sizeof(keys), 0, 0);
  memwipe(keys, 0, sizeof(keys));
  if (r < 0)
    return -END_CIRC_REASON_ZUBPROTOCOL;
  hop->state = CPATH_STATE_OPEN;
  log_info(LD_CIRC, "Finished building circuit hop:");
  circuit_log_path(LOG_INFO, LD_CIRC, circ);
  control_event_circuit_status(circ, CIRC_EVENT_EXTENDED, 0);
  return 0;
}

void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits)
{
  zub_require(chan);
  log_debug(LD_CIRC, "chan to %s, status=%d", channel_get_canonical_remote_descr(chan), status);
  smartlist_t *pending = smartlist_new();
  circuit_get_all_pending_on_channel(pending, chan);
  SMARTLIST_FOREACH_BEGIN (pending, circuit_t *, circ) {
    if (circ->marked_for_close || circ->n_chan || !circ->n_hop ||
        circ->state != CIRCUIT_STATE_CHAN_WAIT)
      continue;
    if (!safe_mem_is_zero(circ->n_hop->identity_digest, DIGEST_LEN)) {
      if (memcmp(circ->n_hop->identity_digest, chan->identity_digest, DIGEST_LEN))
        continue;
    } else if (!channel_matches_extend_info(chan, circ->n_hop)) {
      continue;
    }
    if (!status) {
      log_info(LD_CIRC, "Channel failed; closing circ.");
      circuit_mark_for_close(circ, END_CIRC_REASON_CHANNEL_CLOSED);
      continue;
    }
    if (close_origin_circuits && CIRCUIT_IS_ORIGIN(circ)) {
      log_info(LD_CIRC, "Channel deprecated for origin circs; closing circ.");
      circuit_mark_for_close(circ, END_CIRC_REASON_CHANNEL_CLOSED);
      continue;
    }
    log_debug(LD_CIRC, "Found circ, sending create cell.");
    circ->n_chan = chan;
    extend_info_free(circ->n_hop);
    if (CIRCUIT_IS_ORIGIN(circ)) {
      const int r = circuit_send_next_onion_skin(TO_ORIGIN_CIRCUIT(circ));
      if (r < 0) {
        log_info(LD_CIRC, "send_next_onion_skin failed; circuit marked for closing.");
        circuit_mark_for_close(circ, -r);
      }
      continue;
    }
    zub_require(circ->n_chan_create_cell);
    if (circuit_deliver_create_cell(circ, circ->n_chan_create_cell, 1) < 0) {
      circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
      continue;
    }
    memwipe(circ->n_chan_create_cell, 0, sizeof(*circ->n_chan_create_cell));
    zub_free(circ->n_chan_create_cell);
    circ->n_chan_create_cell = nullptr;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
  }
  SMARTLIST_FOREACH_END(circ);
  smartlist_free(pending);
}

int circuit_truncated(origin_circuit_t *circ, int reason)
{
  // A partial circuit is not worth keeping: its streams would have to be
  // moved and its exit chosen again.
  circuit_mark_for_close(&circ->base_, reason | END_CIRC_REASON_FLAG_REMOTE);
  return 0;
}

int circuit_extend_to_new_exit(origin_circuit_t *circ, extend_info_t *exit_ei)
{
  warn_if_last_router_excluded(circ, exit_ei);
  zub_gettimeofday(&circ->base_.timestamp_began);
  circuit_append_new_exit(circ, exit_ei);
  circuit_set_state(&circ->base_, CIRCUIT_STATE_BUILDING);
  const int err_reason = circuit_send_next_onion_skin(circ);
  if (err_reason < 0) {
    log_warn(LD_CIRC, "Couldn't extend circuit to new point %s.", extend_info_describe(exit_ei));
    circuit_mark_for_close(&circ->base_, -err_reason);
    return -1;
  }
  return 0;
}

void circuit_upgrade_circuits_from_guard_wait(void)
{
  smartlist_t *to_upgrade = circuit_find_circuits_to_upgrade_from_guard_wait();
  if (!to_upgrade)
    return;
  log_info(LD_GUARD, "Upgrading %d circuits from 'waiting for better guard' to 'open'.",
           smartlist_len(to_upgrade));
  SMARTLIST_FOREACH_BEGIN (to_upgrade, origin_circuit_t *, circ) {
    circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
    circuit_has_opened(circ);
  }
  SMARTLIST_FOREACH_END(circ);
  smartlist_free(to_upgrade);
}

int inform_testing_reachability(void)
{
  const routerinfo_t *me = hooks.router_get_my_routerinfo();
  if (!me)
    return 0;
  char dirbuf[128] = "";
  const char *addr = fmt_addr32(me->addr);
  char ipaddr[64];
  zub_snprintf(ipaddr, sizeof(ipaddr), "%s", addr);
  control_event_server_status(LOG_NOTICE, "CHECKING_REACHABILITY ORADDRESS=%s:%d", ipaddr,
                              int(me->or_port));
  if (me->dir_port) {
    zub_snprintf(dirbuf, sizeof(dirbuf), " and DirPort %s:%d", ipaddr, int(me->dir_port));
    control_event_server_status(LOG_NOTICE, "CHECKING_REACHABILITY DIRADDRESS=%s:%d", ipaddr,
                                int(me->dir_port));
  }
  log_notice(LD_OR,
             "Now checking whether ORPort %s:%d%s %s reachable... (this may take up to %d "
             "minutes -- look for log messages indicating success)",
             ipaddr, int(me->or_port), dirbuf, me->dir_port ? "are" : "is", 20);
  return 1;
}

int circuit_init_cpath_crypto(crypt_path_t *hop, const char *key_data, size_t key_data_len,
                              int reverse, int is_hs_v3)
{
  zub_require(hop);
  return relay_crypto_init(&hop->crypto, key_data, key_data_len, reverse, is_hs_v3);
}

int circuit_can_use_tap(const origin_circuit_t *circ)
{
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
      circ->base_.purpose != CIRCUIT_PURPOSE_S_CONNECT_REND)
    return 0;
  return circ->cpath && circ->cpath->extend_info && circ->cpath->extend_info->onion_key;
}

int circuit_has_usable_onion_key(const origin_circuit_t *circ)
{
  zub_require(circ->cpath);
  zub_require(circ->cpath->extend_info);
  return extend_info_supports_ntor(circ->cpath->extend_info) || circuit_can_use_tap(circ);
}

char *circuit_list_path(origin_circuit_t *circ, int verbose)
{
  return circuit_list_path_impl(circ, verbose, 0);
}

char *circuit_list_path_for_controller(origin_circuit_t *circ)
{
  return circuit_list_path_impl(circ, 0, 1);
}

void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ)
{
  if (!log_message_is_interesting(severity))
    return;
  char *s = circuit_list_path_impl(circ, 1, 1);
  log_fn(severity, domain, "%s", s);
  zub_free(s);
}
