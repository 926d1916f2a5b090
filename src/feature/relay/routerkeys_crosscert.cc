// The TAP onion key's signature over the relay's two identities, which
// proves the onion key belongs to them.

#include <cstring>

#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"

int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest)
{
  if (!onion_pkey || crosscert_len <= 0)
    return -1;
  const size_t keysize = crypto_pk_keysize(onion_pkey);
  constexpr int SIGNED_LEN = DIGEST_LEN + ED25519_PUBKEY_LEN;
  uint8_t *cc = static_cast<uint8_t *>(zub_malloc_zero(keysize));
  const int cc_len =
      crypto_pk_public_checksig(onion_pkey, reinterpret_cast<char *>(cc), keysize,
                                reinterpret_cast<const char *>(crosscert), size_t(crosscert_len));
  int rv = -1;
  // Signers sign exactly the two identities; longer data is not theirs.
  if (cc_len < SIGNED_LEN) {
    log_warn(LD_DIR, "Short signature on cross-certification with TAP key");
  } else if (cc_len != SIGNED_LEN || !zub_memeq(cc, rsa_id_digest, DIGEST_LEN) ||
             !zub_memeq(cc + DIGEST_LEN, master_id_pkey->pubkey, ED25519_PUBKEY_LEN)) {
    log_warn(LD_DIR, "Incorrect cross-certification with TAP key");
  } else {
    rv = 0;
  }
  zub_free(cc);
  return rv;
}
