// The relay lines of a bandwidth file, split at newlines as the reader
// splits them (the headers end at the first good relay line), applied to a
// small vote and cached. A parsed line always names a 40-digit identity and
// a bandwidth of at least 0, and an entry is given exactly the measurement
// of the last line that named it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/bwauth_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = (fuzz_quiet_start(), true);
  (void)ready;

  smartlist_t *votes = smartlist_new();
  for (int b : {0x00, 0x11, 0xAA, 0xFF}) {
    auto *vrs = zub_new_zero<vote_routerstatus_t>();
    memset(vrs->status.identity_digest, b, DIGEST_LEN);
    smartlist_add(votes, vrs);
  }
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  int after_headers = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    measured_bw_line_t parsed;
    if (measured_bw_line_parse(&parsed, text.data() + pos, end - pos, after_headers) == 0) {
      after_headers = 1;
      char id[DIGEST_LEN];
      if (strlen(parsed.node_hex) != 40 || parsed.bw_kb < 0 ||
          base16_decode(id, sizeof id, parsed.node_hex, 40) != DIGEST_LEN ||
          memcmp(id, parsed.node_id, DIGEST_LEN))
        abort();
      dirserv_cache_measured_bw(&parsed, 1);
      const int applied = measured_bw_line_apply(&parsed, votes);
      if (applied) {
        auto *vrs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
            votes, parsed.node_id, compare_digest_to_vote_routerstatus_entry));
        const uint32_t want = parsed.bw_kb > long(UINT32_MAX) ? UINT32_MAX : uint32_t(parsed.bw_kb);
        if (!vrs || !vrs->has_measured_bw || vrs->measured_bw_kb != want)
          abort();
      }
      if (!dirserv_has_measured_bw(parsed.node_id))
        abort();
    }
    pos = end;
  }
  dirserv_clear_measured_bw_cache();
  SMARTLIST_FOREACH(votes, vote_routerstatus_t *, vrs, vote_routerstatus_free(vrs));
  smartlist_free(votes);
  return 0;
}
