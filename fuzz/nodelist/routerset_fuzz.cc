// Router-set option values over arbitrary text. Whatever the parse keeps
// must read back the same: its text form parses cleanly into an equal set,
// and every identity entry, decoded as a relay name, is a member.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);

  routerset_t *set = routerset_new();
  (void)routerset_parse(set, text.c_str(), "FuzzNodes");
  char *s = routerset_to_string(set);
  routerset_t *again = routerset_new();
  if (routerset_parse(again, s, "FuzzNodes") != 0 || !routerset_equal(set, again))
    abort();
  zub_free(s);

  for (const char *entry : smartlist_range<const char>(set->list)) {
    char digest[DIGEST_LEN];
    char qualifier = 0;
    char nickname[MAX_NICKNAME_LEN + 1];
    if (hex_digest_nickname_decode(entry, digest, &qualifier, nickname) == 0 &&
        routerset_contains(set, nullptr, 0, nullptr, digest, -1) != 4)
      abort();
  }
  routerset_free(set);
  routerset_free(again);
  return 0;
}
