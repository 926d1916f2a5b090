// A relay's handlers of the older ESTABLISH_INTRO and INTRODUCE1, one per
// target (REND_MID_FUZZ_KIND): 1 ESTABLISH_INTRO on a circuit whose nonce
// is twenty 'n' bytes, 2 INTRODUCE1 on a fresh circuit while a service's
// circuit is registered under the digest "fuzz-service-digest!". What the
// handlers send goes to a recorder; the outcome must match what was sent
// and what the circuit map holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/relay.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/rend/rendmid_legacy.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/smartlist_core/smartlist_core.h"

#include "../quiet_start.h"

namespace {

int n_sent;
uint8_t last_command;
size_t last_len;

void start_once()
{
  fuzz_quiet_start();
  hs_circuitmap_init();
  relay_hooks()->send_recorder = [](streamid_t, circuit_t *, uint8_t command, const char *,
                                    size_t len, crypt_path_t *) {
    ++n_sent;
    last_command = command;
    last_len = len;
  };
}

or_circuit_t *edge_circuit()
{
  or_circuit_t *c = or_circuit_new(0, nullptr);
  c->base_.purpose = CIRCUIT_PURPOSE_OR;
  memset(c->rend_circ_nonce, 'n', sizeof(c->rend_circ_nonce));
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (start_once(), true);
  (void)started;
  if (size > RELAY_PAYLOAD_SIZE)
    return 0;
  n_sent = 0;
  or_circuit_t *circ = edge_circuit();
#if REND_MID_FUZZ_KIND == 1
  const int r = rend_mid_establish_intro_legacy(circ, data, size);
  if (r == 0) {
    // Registered under the digest of the key the body carried.
    const size_t key_len = size_t(data[0]) << 8 | data[1];
    crypto_pk_t *pk = crypto_pk_asn1_decode(reinterpret_cast<const char *>(data) + 2, key_len);
    char digest[DIGEST_LEN];
    if (!pk || crypto_pk_get_digest(pk, digest) < 0 ||
        hs_circuitmap_get_intro_circ_v2_relay_side(reinterpret_cast<uint8_t *>(digest)) != circ ||
        circ->base_.purpose != CIRCUIT_PURPOSE_INTRO_POINT || n_sent != 1 ||
        last_command != RELAY_COMMAND_INTRO_ESTABLISHED)
      abort();
    crypto_pk_free(pk);
  } else if (r != -1 || !circ->base_.marked_for_close || n_sent != 0) {
    abort();
  }
#else
  static or_circuit_t *service = [] {
    or_circuit_t *c = edge_circuit();
    c->base_.purpose = CIRCUIT_PURPOSE_INTRO_POINT;
    hs_circuitmap_register_intro_circ_v2_relay_side(
        c, reinterpret_cast<const uint8_t *>("fuzz-service-digest!"));
    return c;
  }();
  const int r = rend_mid_introduce_legacy(circ, data, size);
  const bool known = size >= 20 && memcmp(data, "fuzz-service-digest!", 20) == 0;
  if (r == 0 ? !(known && n_sent == 2 && last_command == RELAY_COMMAND_INTRODUCE_ACK &&
                 last_len == 0)
             : !(r == -1 && n_sent == 1 && last_command == RELAY_COMMAND_INTRODUCE_ACK &&
                 last_len == 1))
    abort();
  if (circ->base_.marked_for_close || service->base_.marked_for_close)
    abort();
#endif
  circuit_free_(&circ->base_);
  smartlist_clear(circuit_get_pending_close_list());
  return 0;
}
