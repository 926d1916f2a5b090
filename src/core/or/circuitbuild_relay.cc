// The relay side of circuit building: answering a CREATE once its
// handshake is done, and extending a circuit to the next relay when its
// origin asks.

#include <cstring>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/command.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/malloc/malloc.h"

namespace {

// A refusal: logged once at the protocol-warning severity; the caller
// closes the circuit.
int refuse(const char *why)
{
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "%s", why);
  return -1;
}


}  // namespace

int circuit_extend(cell_t *cell, circuit_t *circ)
{
  zub_require(cell);
  zub_require(circ);
  if (circ->n_chan)
    return refuse("n_chan already set. Bug/attack. Closing.");
  if (circ->n_hop)
    return refuse("conn to next hop already launched. Bug/attack. Closing.");
  const or_options_t *options = get_options();
  if (!server_mode(options))
    return refuse("Got an extend cell, but running as a client. Closing.");

  relay_header_t rh;
  relay_header_unpack(&rh, cell->payload);
  extend_cell_t ec;
  memset(&ec, 0, sizeof(ec));
  if (extend_cell_parse(&ec, rh.command, cell->payload + RELAY_HEADER_SIZE, rh.length) < 0)
    return refuse("Can't parse extend cell. Closing circuit.");

  if (!ec.orport_ipv4.port || zub_addr_is_null(&ec.orport_ipv4.addr))
    return refuse("Client asked me to extend to zero destination port or addr.");
  if (zub_addr_is_internal(&ec.orport_ipv4.addr, 0) && !options->ExtendAllowPrivateAddresses)
    return refuse("Client asked me to extend to a private address");
  // An empty identity is for a client's first hop only, never an extension.
  if (safe_mem_is_zero(ec.node_id, DIGEST_LEN))
    return refuse("Client asked me to extend without specifying an id_digest.");

  // Where we know the relay's Ed25519 identity, require it of the link too.
  if (ed25519_public_key_is_zero(&ec.ed_pubkey)) {
    const node_t *node = node_get_by_id(reinterpret_cast<const char *>(ec.node_id));
    if (node && node_supports_ed25519_link_authentication(node, 1)) {
      if (const ed25519_public_key_t *ed = node_get_ed25519_id(node))
        ec.ed_pubkey = *ed;
    }
  }

  // Looping back to the hop the circuit came from would let the origin
  // learn or confirm who its previous hop is.
  if (channel_t *p_chan = TO_OR_CIRCUIT(circ)->p_chan) {
    if (!memcmp(p_chan->identity_digest, ec.node_id, DIGEST_LEN))
      return refuse("Client asked me to extend back to the previous hop.");
    if (!ed25519_public_key_is_zero(&ec.ed_pubkey) &&
        ed25519_pubkey_eq(&ec.ed_pubkey, &p_chan->ed25519_identity))
      return refuse("Client asked me to extend back to the previous hop (by Ed25519 ID).");
  }

  const char *msg = nullptr;
  int should_launch = 0;
  const char *id = reinterpret_cast<const char *>(ec.node_id);
  const ed25519_public_key_t *ed_id =
      ed25519_public_key_is_zero(&ec.ed_pubkey) ? nullptr : &ec.ed_pubkey;
  channel_t *n_chan =
      channel_get_for_extend(id, ed_id, &ec.orport_ipv4.addr, &msg, &should_launch);
  if (!n_chan) {
    log_debug(LD_CIRC | LD_OR, "Next router (%s:%d): %s", fmt_addr(&ec.orport_ipv4.addr),
              int(ec.orport_ipv4.port), msg ? msg : "????");
    // The request names no nickname and no onion keys.
    circ->n_hop = extend_info_new(nullptr, id, ed_id, nullptr, nullptr, &ec.orport_ipv4.addr,
                                  ec.orport_ipv4.port);
    circ->n_chan_create_cell = static_cast<create_cell_t *>(
        zub_memdup(&ec.create_cell, sizeof(ec.create_cell)));
    memwipe(&ec, 0, sizeof(ec));
    circuit_set_state(circ, CIRCUIT_STATE_CHAN_WAIT);
    if (should_launch) {
      // The request was wiped above: the identities come from the hop
      // record, so the new channel is registered under the relay it must be.
      extend_info_t *hop = circ->n_hop;
      n_chan = channel_connect(&hop->addr, hop->port,
                               reinterpret_cast<const char *>(hop->identity_digest),
                               ed25519_public_key_is_zero(&hop->ed_identity) ? nullptr
                                                                              : &hop->ed_identity);
      if (!n_chan) {
        log_info(LD_CIRC, "Launching n_chan failed. Closing circuit.");
        circuit_mark_for_close(circ, END_CIRC_REASON_CONNECTFAILED);
        return 0;
      }
      command_setup_channel(n_chan);
      log_debug(LD_CIRC, "connecting in progress (or finished). Good.");
    }
    return 0;
  }

  zub_require(!circ->n_hop);
  circ->n_chan = n_chan;
  log_debug(LD_CIRC, "n_chan is %s", channel_get_canonical_remote_descr(n_chan));
  // Relayed, so that handshake types this relay does not know pass on.
  const int r = circuit_deliver_create_cell(circ, &ec.create_cell, 1);
  memwipe(&ec, 0, sizeof(ec));
  return r < 0 ? -1 : 0;
}

int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce)
{
  zub_require(circ);
  zub_require(created_cell);
  zub_require(keys);
  zub_require(keys_len == CPATH_KEY_MATERIAL_LEN);
  zub_require(rend_circ_nonce);

  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  if (created_cell_format(&cell, created_cell) < 0) {
    log_warn(LD_BUG, "couldn't format created cell (type=%d, len=%d)",
             int(created_cell->cell_type), int(created_cell->handshake_len));
    return -1;
  }
  cell.circ_id = circ->p_circ_id;
  // Keys first: an open circuit without them fails the checks on close.
  if (relay_crypto_init(&circ->crypto, keys, keys_len, 0, 0) < 0) {
    log_warn(LD_BUG, "Circuit initialization failed");
    return -1;
  }
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  memcpy(circ->rend_circ_nonce, rend_circ_nonce, DIGEST_LEN);

  append_cell_to_circuit_queue(&circ->base_, circ->p_chan, &cell, CELL_DIRECTION_IN, 0);
  log_debug(LD_CIRC, "Finished sending '%s' cell.",
            created_cell->cell_type == CELL_CREATED_FAST ? "created_fast" : "created");

  // Someone outside reached our OR port: unless we opened this link
  // ourselves or it is from the local network.
  channel_t *p_chan = circ->p_chan;
  if (p_chan && !channel_is_outgoing(p_chan) &&
      (!channel_is_local(p_chan) || get_options()->ExtendAllowPrivateAddresses))
    circuitbuild_hooks()->router_orport_found_reachable();
  return 0;
}
