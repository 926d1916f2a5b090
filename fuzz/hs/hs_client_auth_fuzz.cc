// The text of a service's authorized-client file: whatever the parser
// accepts is an X25519 key whose encoding is the input's key field (but
// for the last character, whose low bits the key does not use).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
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
  hs_service_authorized_client_t *client = parse_authorized_client(text.c_str());
  if (client) {
    char encoded[64];
    base32_encode(encoded, sizeof(encoded), client->client_pk.public_key, 32);
    encoded[51] = '\0';
    // The key's letters appear in the text, in either case.
    std::string lower = text;
    for (char &c : lower)
      c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find(encoded) == std::string::npos)
      abort();
    zub_free(client);
  }
  return 0;
}
