// The text of a service's authorized-client file: whatever the parser
// accepts is an X25519 key whose encoding is the input's key field (but
// for the last character, whose low bits the key does not use).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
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
  hs_service_authorized_client_t *client = parse_authorized_client(text.c_str());
  if (client) {
    if (!hs_fuzz_key_in_text(text, client->client_pk.public_key))
      abort();
    zub_free(client);
  }
  return 0;
}
