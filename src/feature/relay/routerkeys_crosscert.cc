// The onion keys' signatures over the relay's identities, which prove that
// the onion keys belong to them: a certificate from the ntor key's Ed25519
// form, and a PKCS#1 signature from the TAP key.

#include <cstring>

#include "feature/nodelist/zubcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"

namespace {
// Signer and checker share this layout: the RSA identity digest first, the Ed25519 master key
// directly after it. A 20-byte digest and a 32-byte key give 52 bytes. Changing the order or the
// size makes signatures already handed out fail the check.
constexpr int SIGNED_LEN = DIGEST_LEN + ED25519_PUBKEY_LEN;
}

// The curve25519 pair is turned into an Ed25519 pair so that it can sign at all. A curve25519
// public key does not carry the sign bit, so sign_out hands it back for whoever must rebuild the
// Ed25519 key. Null means that the conversion or the signing failed.
zub_cert_t *make_ntor_onion_key_crosscert(const curve25519_keypair_t *onion_key,
                                          const ed25519_public_key_t *master_id_key, time_t now,
                                          time_t lifetime, int *sign_out)
{
  ed25519_keypair_t ed_onion_key;
  zub_cert_t *cert = nullptr;
  if (ed25519_keypair_from_curve25519_keypair(&ed_onion_key, sign_out, onion_key) == 0)
    cert = zub_cert_create(&ed_onion_key, CERT_TYPE_ONION_ID, master_id_key, now, lifetime, 0);
  // The converted pair holds secret key material, so it is wiped whether or not a certificate came
  // out.
  memwipe(&ed_onion_key, 0, sizeof(ed_onion_key));
  return cert;
}

// The caller owns the returned buffer and finds its used length in *len_out. On failure the result
// is null and *len_out stays 0.
uint8_t *make_tap_onion_key_crosscert(const crypto_pk_t *onion_key,
                                      const ed25519_public_key_t *master_id_key,
                                      const crypto_pk_t *rsa_id_key, int *len_out)
{
  *len_out = 0;
  uint8_t signed_data[SIGNED_LEN];
  if (crypto_pk_get_digest(rsa_id_key, reinterpret_cast<char *>(signed_data)) < 0)
    return nullptr;
  memcpy(signed_data + DIGEST_LEN, master_id_key->pubkey, ED25519_PUBKEY_LEN);
  const size_t alloc_len = crypto_pk_keysize(onion_key);
  auto *signature = static_cast<uint8_t *>(zub_malloc(alloc_len));
  const int r = crypto_pk_private_sign(onion_key, reinterpret_cast<char *>(signature), alloc_len,
                                       reinterpret_cast<const char *>(signed_data),
                                       sizeof(signed_data));
  if (r < 0) {
    zub_free(signature);
    return nullptr;
  }
  *len_out = r;
  return signature;
}

int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest)
{
  // The length is cast to size_t further down, where a negative value would turn into a huge one.
  if (!onion_pkey || crosscert_len <= 0)
    return -1;
  const size_t keysize = crypto_pk_keysize(onion_pkey);
  uint8_t *cc = static_cast<uint8_t *>(zub_malloc_zero(keysize));
  // The public key operation recovers the signed bytes into cc, so they can be compared with the
  // identities the caller expects.
  const int cc_len =
      crypto_pk_public_checksig(onion_pkey, reinterpret_cast<char *>(cc), keysize,
                                reinterpret_cast<const char *>(crosscert), size_t(crosscert_len));
  int rv = -1;
  // Signers sign exactly the two identities; longer data is not theirs.
  if (cc_len < SIGNED_LEN) {
    // A negative cc_len, from a signature that did not verify, lands here too. Testing the length
    // first means the comparisons below read only recovered bytes.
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
