#include "core/or/command.h"

#include <cstring>
#include <memory>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/channel.h"
#include "core/or/channel_listener.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/dos.h"
#include "core/or/relay.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

uint64_t stats_n_create_cells_processed = 0;
uint64_t stats_n_created_cells_processed = 0;
uint64_t stats_n_relay_cells_processed = 0;
uint64_t stats_n_destroy_cells_processed = 0;

namespace {

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

void process_create_cell(cell_t *cell, channel_t *chan)
{
  const int pw = get_protocol_warning_severity_level();
  log_debug(LD_OR, "Got a CREATE cell for circ_id %u on channel %lu (%p)",
            unsigned(cell->circ_id), gid(chan), static_cast<void *>(chan));
  // Every CREATE counts toward the client's rate, refused or not.
  dos_cc_new_create_cell(chan);

  if (!cell->circ_id) {
    log_fn(pw, LD_PROTOCOL, "Received a create cell (type %d) from %s with zero circID;  ignoring.",
           int(cell->command), channel_get_actual_remote_descr(chan));
    return;
  }
  if (circuit_id_in_use_on_channel(cell->circ_id, chan)) {
    log_fn(pw, LD_PROTOCOL, "Received CREATE cell (circID %u) for known circ. Dropping (age %d).",
           unsigned(cell->circ_id), int(approx_time() - channel_when_created(chan)));
    if (const node_t *node = node_get_by_id(chan->identity_digest)) {
      const char *platform = node_get_platform(node);
      log_fn(pw, LD_PROTOCOL, "Details: router %s, platform %s.", node_describe(node),
             escaped(platform ? platform : ""));
    }
    return;
  }
  if (we_are_hibernating()) {
    log_info(LD_OR, "Received create cell but we're shutting down. Sending back destroy.");
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_HIBERNATING);
    return;
  }
  if (dos_cc_get_defense_type(chan) == DOS_CC_DEFENSE_REFUSE_CELL) {
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_RESOURCELIMIT);
    return;
  }
  const or_options_t *options = get_options();
  if (!server_mode(options) || (!public_server_mode(options) && channel_is_outgoing(chan))) {
    log_fn(pw, LD_PROTOCOL,
           "Received create cell (type %d) from %s, but we're connected to it as a client. "
           "Sending back a destroy.",
           int(cell->command), channel_get_canonical_remote_descr(chan));
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }
  // The two ends allocate from opposite halves; an ID from ours is the
  // peer's mistake, and accepting it could collide with our own circuits.
  const circid_t high_bit = chan->wide_circ_ids ? (1u << 31) : (1u << 15);
  const bool id_is_high = (cell->circ_id & high_bit) != 0;
  if ((!id_is_high && chan->circ_id_type == CIRC_ID_TYPE_LOWER) ||
      (id_is_high && chan->circ_id_type == CIRC_ID_TYPE_HIGHER)) {
    log_fn(pw, LD_PROTOCOL, "Received create cell with unexpected circ_id %u. Closing.",
           unsigned(cell->circ_id));
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }

  or_circuit_t *circ = or_circuit_new(cell->circ_id, chan);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
  auto *create_cell = zub_new_zero<create_cell_t>();
  if (create_cell_parse(create_cell, cell) < 0) {
    zub_free(create_cell);
    log_fn(pw, LD_OR, "Bogus/unrecognized create cell; closing.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }
  if (!channel_is_client(chan))
    rep_hist_note_circuit_handshake_requested(create_cell->handshake_type);

  if (create_cell->handshake_type != ONION_HANDSHAKE_TYPE_FAST) {
    if (assign_onionskin_to_cpuworker(circ, create_cell) < 0) {
      log_debug(LD_GENERAL, "Failed to hand off onionskin. Closing.");
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_RESOURCELIMIT);
      return;
    }
    log_debug(LD_OR, "success: handed off onionskin.");
    return;
  }

  // CREATE_FAST is cheap enough to answer here.
  created_cell_t created_cell;
  memset(&created_cell, 0, sizeof(created_cell));
  uint8_t keys[CPATH_KEY_MATERIAL_LEN];
  uint8_t rend_circ_nonce[DIGEST_LEN];
  const int len = onion_skin_server_handshake(
      ONION_HANDSHAKE_TYPE_FAST, create_cell->onionskin, create_cell->handshake_len, nullptr,
      created_cell.reply, keys, sizeof(keys), rend_circ_nonce);
  memwipe(create_cell, 0, sizeof(*create_cell));
  zub_free(create_cell);
  int reason = 0;
  if (len < 0) {
    log_warn(LD_OR, "Failed to generate key material. Closing.");
    reason = END_CIRC_REASON_INTERNAL;
  } else {
    created_cell.cell_type = CELL_CREATED_FAST;
    created_cell.handshake_len = uint16_t(len);
    if (onionskin_answer(circ, &created_cell, reinterpret_cast<const char *>(keys), sizeof(keys),
                         rend_circ_nonce) < 0) {
      log_warn(LD_OR, "Failed to reply to CREATE_FAST cell. Closing.");
      reason = END_CIRC_REASON_INTERNAL;
    }
  }
  // The keys are secret whichever way the answer went.
  memwipe(keys, 0, sizeof(keys));
  memwipe(&created_cell, 0, sizeof(created_cell));
  if (reason)
    circuit_mark_for_close(&circ->base_, reason);
}

void process_created_cell(cell_t *cell, channel_t *chan)
{
  const int pw = get_protocol_warning_severity_level();
  circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
  if (!circ) {
    log_info(LD_OR, "(circID %u) unknown circ (probably got a destroy earlier). Dropping.",
             unsigned(cell->circ_id));
    return;
  }
  if (circ->n_circ_id != cell->circ_id || circ->n_chan != chan) {
    log_fn(pw, LD_PROTOCOL, "got created cell from Zub client? Closing.");
    circuit_mark_for_close(circ, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }
  created_cell_t created;
  if (created_cell_parse(&created, cell) < 0) {
    log_fn(pw, LD_OR, "Unparseable created cell.");
    circuit_mark_for_close(circ, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }

  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
    log_debug(LD_OR, "at OP. Finishing handshake.");
    const int err = circuit_finish_handshake(origin_circ, &created);
    if (err < 0) {
      // A bad reply ends this circuit only; going on would send the next
      // skin on a hop that never opened.
      circuit_mark_for_close(circ, -err);
      return;
    }
    log_debug(LD_OR, "Moving to next skin.");
    const int r = circuit_send_next_onion_skin(origin_circ);
    if (r < 0) {
      log_info(LD_OR, "circuit_send_next_onion_skin failed.");
      circuit_mark_for_close(circ, -r);
    }
    return;
  }

  // We extended this circuit for its origin: tell it how that went.
  log_debug(LD_OR, "Converting created cell to extended relay cell, sending.");
  extended_cell_t extended;
  memset(&extended, 0, sizeof(extended));
  extended.cell_type =
      created.cell_type == CELL_CREATED2 ? RELAY_COMMAND_EXTENDED2 : RELAY_COMMAND_EXTENDED;
  extended.created_cell = created;
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  memset(payload, 0, sizeof(payload));
  if (extended_cell_format(&command, &len, payload, &extended) < 0) {
    log_fn(pw, LD_OR, "Can't format extended cell.");
    circuit_mark_for_close(circ, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }
  relay_send_command_from_edge(0, circ, command, reinterpret_cast<const char *>(payload), len,
                               nullptr);
}

// A RELAY or RELAY_EARLY cell with the given ID and command, whichever form
// it is in: `receive(circ, direction)` hands it to the circuit.
template <class Receive>
void process_relay_cell(circid_t circ_id, uint8_t command, channel_t *chan, Receive &&receive)
{
  circuit_t *circ = circuit_get_by_circid_channel(circ_id, chan);
  if (!circ) {
    log_debug(LD_OR, "unknown circuit %u on connection from %s. Dropping.",
              unsigned(circ_id), channel_get_canonical_remote_descr(chan));
    return;
  }
  if (circ->state == CIRCUIT_STATE_ONIONSKIN_PENDING) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "circuit in create_wait. Closing.");
    circuit_mark_for_close(circ, END_CIRC_REASON_ZUBPROTOCOL);
    return;
  }

  origin_circuit_t *origin_circ = CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ) : nullptr;
  uint32_t delivered_before = 0, overhead_before = 0;
  if (origin_circ) {
    channel_timestamp_client(chan);
    const uint32_t room = UINT32_MAX - origin_circ->n_read_circ_bw;
    origin_circ->n_read_circ_bw += room < CELL_PAYLOAD_SIZE ? room : CELL_PAYLOAD_SIZE;
    delivered_before = origin_circ->n_delivered_read_circ_bw;
    overhead_before = origin_circ->n_overhead_read_circ_bw;
  }

  or_circuit_t *or_circ = origin_circ ? nullptr : TO_OR_CIRCUIT(circ);
  const cell_direction_t direction =
      or_circ && or_circ->p_chan == chan && or_circ->p_circ_id == circ_id
          ? CELL_DIRECTION_OUT
          : CELL_DIRECTION_IN;

  if (command == CELL_RELAY_EARLY) {
    if (direction == CELL_DIRECTION_OUT) {
      // A 4-bit count: lowering 0 would wrap to 15.
      if (or_circ->remaining_relay_early_cells == 0) {
        char *descr = zub_strdup(channel_get_canonical_remote_descr(chan));
        log_fn(get_protocol_warning_severity_level(), LD_OR,
               "Received too many RELAY_EARLY cells on circ %u from %s.  Closing circuit.",
               unsigned(circ_id), safe_str(descr));
        zub_free(descr);
        circuit_mark_for_close(circ, END_CIRC_REASON_ZUBPROTOCOL);
        return;
      }
      --or_circ->remaining_relay_early_cells;
    } else {
      log_warn(LD_OR,
               "Received an inbound RELAY_EARLY cell on circuit %u. Closing circuit. Please "
               "report this event, along with the following message.",
               unsigned(circ_id));
      if (origin_circ) {
        circuit_log_path(LOG_WARN, LD_OR, origin_circ);
        control_event_circ_bandwidth_used_for_circ(origin_circ);
      } else if (circ->n_chan) {
        log_warn(LD_OR, " upstream=%s", channel_get_actual_remote_descr(circ->n_chan));
      }
      circuit_mark_for_close(circ, END_CIRC_REASON_ZUBPROTOCOL);
      return;
    }
  }

  const int r = receive(circ, direction);
  if (r < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "circuit_receive_relay_cell (%s) failed. Closing.",
           direction == CELL_DIRECTION_OUT ? "forward" : "backward");
    if (origin_circ)
      control_event_circ_bandwidth_used_for_circ(origin_circ);
    circuit_mark_for_close(circ, -r);
  }
  // A cell that changed neither counter was dropped as invalid; the
  // controller hears of it at once.
  if (origin_circ && origin_circ->n_delivered_read_circ_bw == delivered_before &&
      origin_circ->n_overhead_read_circ_bw == overhead_before)
    control_event_circ_bandwidth_used_for_circ(origin_circ);
  if (or_circ && or_circ->circuit_carries_hs_traffic_stats &&
      get_options()->HiddenServiceStatistics)
    rep_hist_seen_new_rp_cell();
}

void process_destroy_cell(cell_t *cell, channel_t *chan)
{
  circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
  if (!circ) {
    log_info(LD_OR, "unknown circuit %u on connection from %s. Dropping.",
             unsigned(cell->circ_id), channel_get_canonical_remote_descr(chan));
    return;
  }
  log_debug(LD_OR, "Received for circID %u.", unsigned(cell->circ_id));
  const uint8_t reason = cell->payload[0];
  circ->received_destroy = 1;

  if (!CIRCUIT_IS_ORIGIN(circ) && TO_OR_CIRCUIT(circ)->p_chan == chan &&
      TO_OR_CIRCUIT(circ)->p_circ_id == cell->circ_id) {
    circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
    circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
    return;
  }
  // Cells still queued for the gone next hop would otherwise leave, under
  // the old ID, on whatever channel a later extension picks.
  circuit_clear_cell_queue(circ, chan);
  circuit_set_n_circid_chan(circ, 0, nullptr);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
    return;
  }
  log_debug(LD_OR, "Delivering 'truncated' back.");
  const char payload[1] = {char(reason)};
  relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATED, payload, sizeof(payload),
                               nullptr);
}

}  // namespace

void command_process_cell(channel_t *chan, cell_t *cell)
{
  zub_require(chan);
  zub_require(cell);
  switch (cell->command) {
    case CELL_CREATE:
    case CELL_CREATE_FAST:
    case CELL_CREATE2:
      ++stats_n_create_cells_processed;
      process_create_cell(cell, chan);
      break;
    case CELL_CREATED:
    case CELL_CREATED_FAST:
    case CELL_CREATED2:
      ++stats_n_created_cells_processed;
      process_created_cell(cell, chan);
      break;
    case CELL_RELAY:
    case CELL_RELAY_EARLY:
      ++stats_n_relay_cells_processed;
      process_relay_cell(cell->circ_id, cell->command, chan,
                         [cell](circuit_t *circ, cell_direction_t direction) {
                           return circuit_receive_relay_cell(cell, circ, direction);
                         });
      break;
    case CELL_DESTROY:
      ++stats_n_destroy_cells_processed;
      process_destroy_cell(cell, chan);
      break;
    default:
      log_fn(LOG_INFO, LD_PROTOCOL, "Cell of unknown or unexpected type (%d) received.  Dropping.",
             int(cell->command));
      break;
  }
}

void command_process_packed_relay_cell(channel_t *chan, packed_cell_t *cell)
{
  zub_require(chan);
  zub_require(cell);
  ++stats_n_relay_cells_processed;
  const int wide = chan->wide_circ_ids;
  // Dropped unless a circuit takes it.
  std::unique_ptr<packed_cell_t, void (*)(packed_cell_t *)> owned(cell, packed_cell_free_);
  process_relay_cell(packed_cell_get_circid(cell, wide), cell->body[wide ? 4 : 2], chan,
                     [&owned, wide](circuit_t *circ, cell_direction_t direction) {
                       return circuit_receive_packed_relay_cell(owned.release(), wide, circ,
                                                                direction);
                     });
}

void command_process_var_cell(channel_t *chan, var_cell_t *cell)
{
  zub_require(chan);
  zub_require(cell);
  log_info(LD_PROTOCOL,
           "Received unexpected var_cell above the channel layer of type %d; dropping it.",
           int(cell->command));
}

void command_setup_channel(channel_t *chan)
{
  zub_require(chan);
  channel_set_cell_handlers(chan, command_process_cell, command_process_var_cell);
  channel_set_packed_relay_cell_handler(chan, command_process_packed_relay_cell);
}

void command_handle_incoming_channel(channel_listener_t *listener, channel_t *chan)
{
  zub_require(listener);
  zub_require(chan);
  command_setup_channel(chan);
}

void command_setup_listener(channel_listener_t *listener)
{
  zub_require(listener);
  zub_require(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
  channel_listener_set_listener_fn(listener, command_handle_incoming_channel);
}

const char *cell_command_to_string(uint8_t command)
{
  switch (command) {
    case CELL_PADDING: return "padding";
    case CELL_CREATE: return "create";
    case CELL_CREATED: return "created";
    case CELL_RELAY: return "relay";
    case CELL_DESTROY: return "destroy";
    case CELL_CREATE_FAST: return "create_fast";
    case CELL_CREATED_FAST: return "created_fast";
    case CELL_VERSIONS: return "versions";
    case CELL_NETINFO: return "netinfo";
    case CELL_RELAY_EARLY: return "relay_early";
    case CELL_CREATE2: return "create2";
    case CELL_CREATED2: return "created2";
    case CELL_VPADDING: return "vpadding";
    case CELL_CERTS: return "certs";
    case CELL_AUTH_CHALLENGE: return "auth_challenge";
    case CELL_AUTHENTICATE: return "authenticate";
    case CELL_AUTHORIZE: return "authorize";
    default: return "unrecognized";
  }
}
