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
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"
#include "hs_fuzz_key_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (fuzz_quiet_start(), true);
  (void)started;
  std::string text;
  if (!hs_fuzz_file_text(data, size, &text))
    return 0;
  hs_client_service_authorization_t *auth = parse_auth_file_content(text.c_str());
  if (auth) {
    if (!hs_fuzz_key_in_text(text, auth->enc_seckey.secret_key))
      abort();
    if (strlen(auth->onion_address) > HS_SERVICE_ADDR_LEN_BASE32 ||
        text.find(auth->onion_address) == std::string::npos)
      abort();
    memwipe(auth, 0, sizeof(*auth));
    zub_free(auth);
  }
  return 0;
}
