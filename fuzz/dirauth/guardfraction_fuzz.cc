// Guardfraction file text read into a small vote at a fixed time. The count
// of lines read is -1 or at most the number of "guard-seen" lines, and no
// more entries carry a fraction than were read, each within 0 to 100.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/dirauth/dirauth_hooks.h"
#include "feature/dirauth/guardfraction_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    fuzz_quiet_start();
    dirauth_hooks()->now = [] { return time_t(1767225600); };
    return true;
  }();
  (void)ready;

  smartlist_t *votes = smartlist_new();
  for (int b : {0x00, 0x11, 0xAA, 0xFF}) {
    auto *vrs = zub_new_zero<vote_routerstatus_t>();
    memset(vrs->status.identity_digest, b, DIGEST_LEN);
    smartlist_add(votes, vrs);
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  const int read = dirserv_read_guardfraction_file_from_str(text.c_str(), votes);
  int guard_lines = 0;
  for (size_t p = 0; (p = text.find("guard-seen", p)) != std::string::npos; ++p)
    ++guard_lines;
  int applied = 0;
  SMARTLIST_FOREACH(votes, vote_routerstatus_t *, vrs, {
    if (vrs->status.has_guardfraction) {
      ++applied;
      if (vrs->status.guardfraction_percentage > 100)
        abort();
    }
  });
  if (read < -1 || read > guard_lines || (read >= 0 && applied > read))
    abort();
  SMARTLIST_FOREACH(votes, vote_routerstatus_t *, vrs, vote_routerstatus_free(vrs));
  smartlist_free(votes);
  return 0;
}
