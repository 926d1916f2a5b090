// Server descriptors (single, or a text of many with annotations),
// extra-info documents and microdescriptor texts over arbitrary text. Whatever the input, parsing
// returns, what it returns frees cleanly, and the splitter's cursor stays
// inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

// Takes the first input byte as a mode and the rest as text, which goes to the one parser family
// fixed by DIRDOC_FUZZ_KIND. For descriptors and extra-info, modes 0 to 2 parse a single document
// and mode 3 splits a list; for microdescriptors the mode only varies the arguments. Results are
// checked while the text buffer is still alive, since some may point into it.
#define KIND_ROUTERDESC 1
#define KIND_EXTRAINFO 2
#define KIND_MICRODESC 3

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  if (size < 1)
    return 0;
  // The first byte picks how the text is read.
  const int mode = data[0] % 4;
  // The mode byte's place goes to the NUL: 10 input bytes give 9 of text, the NUL at index 9 and
  // eos at s + 9.
  std::unique_ptr<char[]> text(new char[size]);
  memcpy(text.get(), data + 1, size - 1);
  text[size - 1] = '\0';
  const char *s = text.get();
  const char *eos = s + (size - 1);

#if DIRDOC_FUZZ_KIND == KIND_ROUTERDESC
  if (mode < 3) {
    int dl = -1;
    // Mode 0 sets only the first flag, mode 1 only the second, and mode 2 is mode 0 with an
    // annotation prepended.
    routerinfo_t *ri = router_parse_entry_from_string(s, nullptr, mode != 1, mode == 1,
                                                      mode == 2 ? "@purpose bridge\n" : nullptr,
                                                      &dl);
    // Starting from -1 shows whether the parser wrote an answer, which it must do even when it
    // returns no descriptor.
    if (dl != 0 && dl != 1)
      abort();
    if (ri && !ri->nickname)
      abort();
    routerinfo_free(ri);
  } else {
    smartlist_t *out = smartlist_new(), *bad = smartlist_new();
    const char *cursor = s;
    (void)router_parse_list_from_string(&cursor, eos, out, SAVED_IN_JOURNAL, 0, 1, nullptr, bad);
    // Stopping exactly at eos is allowed, as that means the whole text was consumed.
    if (cursor < s || cursor > eos)
      abort();
    SMARTLIST_FOREACH(out, routerinfo_t *, ri, routerinfo_free_(ri));
    SMARTLIST_FOREACH(bad, void *, d, zub_free_(d));
    smartlist_free(out);
    smartlist_free(bad);
  }
#elif DIRDOC_FUZZ_KIND == KIND_EXTRAINFO
  if (mode < 3) {
    int dl = -1;
    // Modes 0 and 2 make the same call here; mode 1 clears the flag.
    extrainfo_t *ei = extrainfo_parse_entry_from_string(s, nullptr, mode != 1, nullptr, &dl);
    if (ei && ei->pending_sig_len && !ei->pending_sig)
      abort();
    extrainfo_free(ei);
  } else {
    smartlist_t *out = smartlist_new();
    const char *cursor = s;
    (void)router_parse_list_from_string(&cursor, eos, out, SAVED_NOWHERE, 1, 0, nullptr, nullptr);
    if (cursor < s || cursor > eos)
      abort();
    SMARTLIST_FOREACH(out, extrainfo_t *, ei, extrainfo_free_(ei));
    smartlist_free(out);
  }
#elif DIRDOC_FUZZ_KIND == KIND_MICRODESC
  smartlist_t *bad = smartlist_new();
  // Only mode 2 claims the cache as origin, and its flag `mode & 1` is 0, so the two are not
  // combined.
  const saved_location_t where = mode == 2 ? SAVED_IN_CACHE : SAVED_NOWHERE;
  smartlist_t *mds = microdescs_parse_from_string(s, eos, mode & 1, where, bad);
  SMARTLIST_FOREACH_BEGIN(mds, microdesc_t *, md) {
    // Every body lies inside the text it was cut from.
    if (md->off < 0 || size_t(md->off) + md->bodylen > size - 1)
      abort();
    // A body read as cached is not a copy but points into `text`, which therefore has to outlive
    // the list.
    if (where == SAVED_IN_CACHE && md->body != s + md->off)
      abort();
    microdesc_free(md);
  } SMARTLIST_FOREACH_END(md);
  SMARTLIST_FOREACH(bad, void *, d, zub_free_(d));
  smartlist_free(mds);
  smartlist_free(bad);
#else
#error "DIRDOC_FUZZ_KIND must name a document kind"
#endif
  return 0;
}
