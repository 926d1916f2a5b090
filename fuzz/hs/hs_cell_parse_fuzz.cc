// The onion-service cell bodies a service or client reads: each input goes
// through the INTRODUCE2 reader (under the fixed introduction-point keys,
// with a fresh replay cache), and the INTRO_ESTABLISHED, INTRODUCE_ACK and
// RENDEZVOUS2 parsers. What INTRODUCE2 accepts must be the seed's content.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "feature/hs/hs_cell.h"
#include "feature/hs_common/replaycache.h"
#include "lib/container/smartlist.h"
#include "quendle/ed25519_cert.h"

#include "../quiet_start.h"
#include "hs_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (fuzz_quiet_start(), (void)hs_fuzz_keys(), true);
  (void)started;
  const hs_fuzz_keys_t &k = hs_fuzz_keys();

  hs_cell_introduce2_data_t intro{};
  intro.auth_pk = &k.auth_kp.pubkey;
  intro.enc_kp = &k.enc_kp;
  intro.subcredential = k.subcredential;
  intro.payload = data;
  intro.payload_len = size;
  intro.replay_cache = replaycache_new(0, 0);
  intro.link_specifiers = smartlist_new();
  if (hs_cell_parse_introduce2(&intro, nullptr, nullptr) == 0) {
    // Only the client holding the fixed key can have sealed it.
    if (memcmp(intro.client_pk.public_key, k.client_kp.pubkey.public_key, 32) != 0)
      abort();
    // The same section again is a replay.
    if (hs_cell_parse_introduce2(&intro, nullptr, nullptr) != -1)
      abort();
  }
  SMARTLIST_FOREACH(intro.link_specifiers, link_specifier_t *, ls, link_specifier_free(ls));
  smartlist_free(intro.link_specifiers);
  replaycache_free(intro.replay_cache);

  (void)hs_cell_parse_intro_established(data, size);
  const int status = hs_cell_parse_introduce_ack(data, size);
  if (status < -1 || status > 3)
    abort();
  uint8_t handshake[64];
  if (size && hs_cell_parse_rendezvous2(data, size, handshake, sizeof(handshake)) == 0 &&
      memcmp(handshake, data, sizeof(handshake)) != 0)
    abort();
  return 0;
}
