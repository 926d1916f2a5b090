#include "feature/rend/rendservice_intro.h"

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

ssize_t rend_service_encode_establish_intro_cell(char *cell_body_out, size_t cell_body_out_len,
                                                 crypto_pk_t *intro_key,
                                                 const char *rend_circ_nonce)
{
  zub_require(cell_body_out);
  zub_require(intro_key);
  zub_require(rend_circ_nonce);
  const int key_len =
      cell_body_out_len > 2 ? crypto_pk_asn1_encode(intro_key, cell_body_out + 2,
                                                    cell_body_out_len - 2)
                            : -1;
  if (key_len < 0 || size_t(key_len) > 0xffff) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  const size_t signed_len = 2 + size_t(key_len) + DIGEST_LEN;
  if (signed_len + crypto_pk_keysize(intro_key) > cell_body_out_len) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  cell_body_out[0] = char(key_len >> 8);
  cell_body_out[1] = char(key_len & 0xff);
  char session[DIGEST_LEN + 9];
  memcpy(session, rend_circ_nonce, DIGEST_LEN);
  memcpy(session + DIGEST_LEN, "INTRODUCE", 9);
  const int hashed = crypto_digest(cell_body_out + 2 + key_len, session, sizeof(session));
  memwipe(session, 0, sizeof(session));
  if (hashed < 0) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  const int sig_len = crypto_pk_private_sign_digest(intro_key, cell_body_out + signed_len,
                                                    cell_body_out_len - signed_len,
                                                    cell_body_out, signed_len);
  if (sig_len < 0) {
    log_warn(LD_BUG, "Internal error: couldn't sign introduction request.");
    return -1;
  }
  return ssize_t(signed_len + size_t(sig_len));
}
