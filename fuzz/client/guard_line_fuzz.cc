// One Guard line of the state file over arbitrary text. What the reader
// keeps is written as a line it reads again; unless a known key was given
// twice (its second word is kept as it stands and may count once the first
// is dropped), that line reads and writes back byte for byte the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/client/entrynodes_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

#include "../quiet_start.h"

namespace {

bool extras_name_known_keys(const entry_guard_t *guard)
{
  if (!guard->extra_state_fields)
    return false;
  smartlist_t *words = smartlist_new();
  smartlist_split_string(words, guard->extra_state_fields, " ", SPLIT_SKIP_EMPTY, 0);
  bool known = false;
  for (const char *w : smartlist_range<const char>(words))
    known = known || entry_guard_state_word_is_known(w);
  SMARTLIST_FOREACH(words, char *, w, zub_free(w));
  smartlist_free(words);
  return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    fuzz_quiet_start();
    or_options_t *o = options_new();
    options_init(o);
    config_replace_global_options(o);
    update_approx_time(1767225600);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  entry_guard_t *guard = entry_guard_parse_from_state(text.c_str());
  if (!guard)
    return 0;
  char *first = entry_guard_encode_for_state(guard);
  entry_guard_t *again = entry_guard_parse_from_state(first);
  if (!again)
    abort();
  char *second = entry_guard_encode_for_state(again);
  if (!extras_name_known_keys(guard) && strcmp(first, second) != 0)
    abort();
  zub_free(first);
  zub_free(second);
  entry_guard_free(again);
  entry_guard_free(guard);
  return 0;
}
