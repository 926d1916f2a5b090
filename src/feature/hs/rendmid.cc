/*
 * Handles the two cells that make a relay a meeting place. The first handler checks a client's
 * circuit, answers it and files it in the circuit map under its cookie. The second looks the
 * cookie up there, forwards the service's handshake to the waiting client and links the two
 * circuits through `rend_splice`. A circuit's purpose records how far it has come: plain, pending,
 * then established. Both handlers finish their checks and send their cell before they change any
 * purpose or link.
 */
#include "feature/hs/rendmid.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/dos.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/hs/hs_circuitmap.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {

int pw(void)
{
  return get_protocol_warning_severity_level();
}

// The first 4 bytes of a cookie, in hexadecimal: enough to follow one
// rendezvous through the log without giving the cookie away.
struct cookie_hex {
  // 4 bytes give 8 hexadecimal digits, and the NUL makes 9.
  char text[9];
  explicit cookie_hex(const uint8_t *cookie) { base16_encode(text, sizeof(text), cookie, 4); }
};

// Returns -1 so that a handler can close the circuit and report the refusal in one statement.
int close_refused(or_circuit_t *circ)
{
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
  return -1;
}

}  // namespace

int rend_mid_establish_rendezvous(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
  zub_require(circ);
  zub_require(request || !request_len);
  log_info(LD_REND, "Received an ESTABLISH_RENDEZVOUS request on circuit %u",
           unsigned(circ->p_circ_id));
  if (circ->base_.purpose != CIRCUIT_PURPOSE_OR) {
    log_warn(LD_PROTOCOL, "Tried to establish rendezvous on non-OR circuit with purpose %s",
             circuit_purpose_to_string(circ->base_.purpose));
    return close_refused(circ);
  }
  // A client that built a one-hop circuit here may be refused: it must time
  // out, learning nothing.
  if (circ->p_chan && channel_is_client(circ->p_chan) && dos_should_refuse_single_hop_client()) {
    dos_note_refuse_single_hop_client();
    return 0;
  }
  // A next channel means that the circuit goes on to another relay, while a rendezvous point must
  // be its last hop.
  if (circ->base_.n_chan) {
    log_warn(LD_PROTOCOL, "Tried to establish rendezvous on non-edge circuit");
    return close_refused(circ);
  }
  if (request_len != REND_COOKIE_LEN) {
    log_fn(pw(), LD_PROTOCOL, "Invalid length on ESTABLISH_RENDEZVOUS.");
    return close_refused(circ);
  }
  // A cookie may stand for one waiting circuit only; with two, the service's cell could not tell
  // which client it is for.
  if (hs_circuitmap_get_rend_circ_relay_side(request)) {
    log_warn(LD_PROTOCOL, "Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS.");
    return close_refused(circ);
  }
  // The answer goes first. If it cannot be sent, the circuit has not become a waiting one and the
  // cookie is not taken.
  if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, "", 0,
                                   nullptr) < 0) {
    log_warn(LD_PROTOCOL, "Couldn't send RENDEZVOUS_ESTABLISHED cell.");
    return -1;
  }
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_REND_POINT_PENDING);
  hs_circuitmap_register_rend_circ_relay_side(circ, request);
  log_info(LD_REND, "Established rendezvous point on circuit %u for cookie %s",
           unsigned(circ->p_circ_id), cookie_hex(request).text);
  return 0;
}

int rend_mid_rendezvous(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
  zub_require(circ);
  zub_require(request || !request_len);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_OR || circ->base_.n_chan) {
    log_info(LD_REND, "Tried to complete rendezvous on non-OR or non-edge circuit %u.",
             unsigned(circ->p_circ_id));
    return close_refused(circ);
  }
  // A minimum here, not an exact length as above, because the handshake follows the cookie.
  if (request_len < REND_COOKIE_LEN) {
    log_fn(pw(), LD_PROTOCOL, "Rejecting RENDEZVOUS1 cell with bad length (%d) on circuit %u.",
           int(request_len), unsigned(circ->p_circ_id));
    return close_refused(circ);
  }
  // Reads the start of the cookie, so it has to come after the length check.
  const cookie_hex hex(request);
  log_info(LD_REND, "Got request for rendezvous from circuit %u to cookie %s.",
           unsigned(circ->p_circ_id), hex.text);
  or_circuit_t *rend_circ = hs_circuitmap_get_rend_circ_relay_side(request);
  if (!rend_circ) {
    log_fn(pw(), LD_PROTOCOL, "Rejecting RENDEZVOUS1 cell with unrecognized rendezvous cookie %s.",
           hex.text);
    return close_refused(circ);
  }
  if (get_options()->HiddenServiceStatistics)
    circ->circuit_carries_hs_traffic_stats = 1;
  // The client gets the service's handshake and whatever padding came with
  // it.
  if (relay_send_command_from_edge(0, &rend_circ->base_, RELAY_COMMAND_RENDEZVOUS2,
                                   reinterpret_cast<const char *>(request) + REND_COOKIE_LEN,
                                   request_len - REND_COOKIE_LEN, nullptr) < 0) {
    log_warn(LD_GENERAL, "Unable to send RENDEZVOUS2 cell to client on circuit %u.",
             unsigned(rend_circ->p_circ_id));
    return -1;
  }
  log_info(LD_REND, "Completing rendezvous: circuit %u joins circuit %u (cookie %s)",
           unsigned(circ->p_circ_id), unsigned(rend_circ->p_circ_id), hex.text);
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_REND_ESTABLISHED);
  circuit_change_purpose(&rend_circ->base_, CIRCUIT_PURPOSE_REND_ESTABLISHED);
  // The cookie is used up: a later RENDEZVOUS1 that names it finds no circuit and is refused.
  hs_circuitmap_remove_circuit(&rend_circ->base_);
  // The link is kept on both sides, so that cells can be passed on in either direction.
  rend_circ->rend_splice = circ;
  circ->rend_splice = rend_circ;
  return 0;
}
