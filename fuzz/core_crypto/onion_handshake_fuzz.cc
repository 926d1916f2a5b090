// What a peer sends into the circuit handshakes: onionskins to the relay
// side and replies to a pending client side, of any type and length. The
// first byte picks the type (low two bits) and the side (bit 2).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_tap.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/extend_info.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"

namespace {

struct Fixture {
  server_onion_keys_t *keys;
  onion_handshake_state_t pending[3]{};
  Fixture()
  {
    init_logging(1);
    curve25519_init();
    // A fixed identity and ntor key, so seeds can name them.
    uint8_t id[DIGEST_LEN];
    memset(id, 0x11, sizeof(id));
    router_set_my_id_digest(id);
    curve25519_keypair_t ntor;
    memset(ntor.seckey.secret_key, 0x22, sizeof(ntor.seckey.secret_key));
    ntor.seckey.secret_key[0] &= 248;
    ntor.seckey.secret_key[31] = (ntor.seckey.secret_key[31] & 127) | 64;
    if (curve25519_public_key_generate(&ntor.pubkey, &ntor.seckey) < 0)
      abort();
    router_set_curve25519_onion_keys(&ntor, nullptr);
    crypto_pk_t *rsa = crypto_pk_new();
    if (crypto_pk_generate_key_with_bits(rsa, 1024) < 0)
      abort();
    extend_info_t node{};
    memcpy(node.identity_digest, id, sizeof(id));
    node.onion_key = rsa;
    node.curve25519_onion_key = ntor.pubkey;
    router_set_onion_keys(rsa, nullptr);
    keys = server_onion_keys_new();
    uint8_t skin[TAP_ONIONSKIN_CHALLENGE_LEN];
    for (int type = 0; type < 3; ++type)
      if (onion_skin_create(type, &node, &pending[type], skin) < 0)
        abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Fixture f;
  if (size < 1)
    return 0;
  const int type = data[0] & 3;
  const bool client = data[0] & 4;
  ++data;
  --size;
  uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], keys[CPATH_KEY_MATERIAL_LEN], nonce[DIGEST_LEN];
  if (client) {
    if (type < 3) {
      const char *msg = nullptr;
      (void)onion_skin_client_handshake(type, &f.pending[type], data, size, keys, sizeof(keys),
                                        nonce, &msg);
    }
    return 0;
  }
  // The relay reads at most the type's length, and only when it has that many.
  (void)onion_skin_server_handshake(type, data, size, f.keys, reply, keys, sizeof(keys), nonce);
  return 0;
}
