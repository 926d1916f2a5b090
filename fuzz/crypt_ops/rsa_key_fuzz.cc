// The RSA key readers over arbitrary input. The first byte picks the form:
// PEM public, PEM private, DER public, DER private, base64 private. Any key
// that is read must write back to a form that reads to an equal key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

void check_round_trip(crypto_pk_t *pk)
{
  char der[8192];
  int n = crypto_pk_asn1_encode(pk, der, sizeof(der));
  if (n < 0)
    abort();
  crypto_pk_t *back = crypto_pk_asn1_decode(der, n);
  if (!back || !crypto_pk_eq_keys(back, pk))
    abort();
  crypto_pk_free(back);
  if (crypto_pk_key_is_private(pk)) {
    char *text = nullptr;
    size_t len = 0;
    if (crypto_pk_write_private_key_to_string(pk, &text, &len) < 0)
      abort();
    crypto_pk_t *again = crypto_pk_new();
    if (crypto_pk_read_private_key_from_string(again, text, -1) < 0 ||
        !crypto_pk_eq_keys(again, pk))
      abort();
    crypto_pk_free(again);
    zub_free(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // No sinks: the warnings bad input provokes are not wanted here.
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  // Real keys are a few kilobytes; big moduli only make the checks slow.
  if (size < 1 || size > 4096)
    return 0;
  const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  crypto_pk_t *pk = nullptr;
  switch (data[0] % 5) {
    case 0:
    case 1: {
      pk = crypto_pk_new();
      int r = data[0] % 5 == 0 ? crypto_pk_read_public_key_from_string(pk, in.data(), in.size())
                               : crypto_pk_read_private_key_from_string(pk, in.data(), in.size());
      if (r < 0)
        crypto_pk_free(pk);
      break;
    }
    case 2:
      pk = crypto_pk_asn1_decode(in.data(), in.size());
      break;
    case 3:
      pk = crypto_pk_asn1_decode_private(in.data(), in.size());
      break;
    default:
      pk = crypto_pk_base64_decode_private(in.data(), in.size());
      break;
  }
  if (pk) {
    check_round_trip(pk);
    crypto_pk_free(pk);
  }
  return 0;
}
