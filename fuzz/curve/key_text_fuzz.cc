// The base64 forms of digests, curve25519 and Ed25519 public keys and
// Ed25519 signatures over arbitrary text: whatever decodes must encode back
// to text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  char d[DIGEST_LEN], d2[DIGEST_LEN], t[BASE64_DIGEST_LEN + 1];
  if (digest_from_base64(d, s) == 0) {
    digest_to_base64(t, d);
    if (digest_from_base64(d2, t) != 0 || memcmp(d, d2, sizeof(d)))
      abort();
  }
  curve25519_public_key_t c, c2;
  char ct[CURVE25519_BASE64_PADDED_LEN + 1];
  if (curve25519_public_from_base64(&c, s) == 0) {
    curve25519_public_to_base64(ct, &c);
    if (curve25519_public_from_base64(&c2, ct) != 0 || memcmp(&c, &c2, sizeof(c)))
      abort();
  }
  ed25519_public_key_t e, e2;
  char et[ED25519_BASE64_LEN + 1];
  if (ed25519_public_from_base64(&e, s) == 0) {
    ed25519_public_to_base64(et, &e);
    if (ed25519_public_from_base64(&e2, et) != 0 || memcmp(&e, &e2, sizeof(e)))
      abort();
  }
  ed25519_signature_t g, g2;
  char gt[ED25519_SIG_BASE64_LEN + 1];
  if (ed25519_signature_from_base64(&g, s) == 0) {
    ed25519_signature_to_base64(gt, &g);
    if (ed25519_signature_from_base64(&g2, gt) != 0 || memcmp(&g, &g2, sizeof(g)))
      abort();
  }
  return 0;
}
