// The text of a client's ".auth_private" file: whatever the parser accepts
// holds an X25519 key whose encoding is the input's key field (but for the
// last character, whose low bits the key does not use) and at most the
// first 56 characters of the address field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (fuzz_quiet_start(), true);
  (void)started;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos)
    return 0;
  hs_client_service_authorization_t *auth = parse_auth_file_content(text.c_str());
  if (auth) {
    char encoded[64];
    base32_encode(encoded, sizeof(encoded), auth->enc_seckey.secret_key, 32);
    encoded[51] = '\0';
    std::string lower = text;
    for (char &c : lower)
      c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find(encoded) == std::string::npos)
      abort();
    if (strlen(auth->onion_address) > HS_SERVICE_ADDR_LEN_BASE32 ||
        text.find(auth->onion_address) == std::string::npos)
      abort();
    memwipe(auth, 0, sizeof(*auth));
    zub_free(auth);
  }
  return 0;
}
