#include "core/or/circuitbuild.h"

#include <cstring>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"

int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce)
{
  if (!circ || !created_cell || !keys || keys_len != 72)
    return -1;
  if (relay_crypto_init(&circ->crypto, keys, keys_len, 0, 0) < 0)
    return -1;
  memcpy(circ->rend_circ_nonce, rend_circ_nonce, DIGEST_LEN);
  circ->base_.state = CIRCUIT_STATE_OPEN;
  return 0;
}

// Until circuits are built hop by hop, none waits for a channel.
void circuit_n_chan_done(channel_t *, int, int) {}

int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei)
{
  constexpr int kDefaultRouteLen = 3;
  if (circuit_should_use_vanguards(purpose)) {
    // One hop more keeps the hop after the vanguards from being linked to
    // the service or client.
    if (purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND || purpose == CIRCUIT_PURPOSE_S_HSDIR_POST ||
        purpose == CIRCUIT_PURPOSE_HS_VANGUARDS || purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO)
      return kDefaultRouteLen + 1;
    // Without third-layer vanguards the extra middle hop is not needed.
    const or_options_t *options = get_options();
    if (options->HSLayer2Nodes && !options->HSLayer3Nodes)
      return kDefaultRouteLen + 1;
    if (purpose == CIRCUIT_PURPOSE_S_CONNECT_REND || purpose == CIRCUIT_PURPOSE_C_HSDIR_GET ||
        purpose == CIRCUIT_PURPOSE_C_INTRODUCING)
      return kDefaultRouteLen + 2;
  }
  if (!exit_ei)
    return kDefaultRouteLen;
  switch (purpose) {
    // We chose these exits ourselves.
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_TESTING:
      return kDefaultRouteLen;
    // Someone else may have chosen these; a hop more protects us.
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_GET:
    case CIRCUIT_PURPOSE_S_HSDIR_POST:
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
      return kDefaultRouteLen + 1;
    default:
      zub_unreachable();
      log_warn(LD_BUG, "Unhandled purpose %d with a chosen exit; assuming routelen %d.", purpose,
               kDefaultRouteLen + 1);
      return kDefaultRouteLen + 1;
  }
}

// Until paths are listed there is no path to log.
void circuit_log_path(int, log_domain_mask_t, origin_circuit_t *) {}
