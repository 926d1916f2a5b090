// The "router-stability" file, read at a fixed time as start-up reads it.
// Whatever it loads writes out as a file that loads again with the same
// relays, so a history we saved is one we can read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  constexpr time_t now = 1767225600;
  static const bool ready = [] {
    fuzz_quiet_start();
    or_options_t *o = options_new();
    options_init(o);
    config_replace_global_options(o);
    update_approx_time(now);
    return true;
  }();
  (void)ready;

  const std::string text(reinterpret_cast<const char *>(data), size);
  rep_hist_stability_reset();
  if (rep_hist_parse_mtbf_data(text.c_str(), now) == 0) {
    const uint32_t relays = rephist_total_num;
    char *saved = rep_hist_format_mtbf_data(now);
    rep_hist_stability_reset();
    if (rep_hist_parse_mtbf_data(saved, now) != 0 || rephist_total_num != relays)
      abort();
    zub_free(saved);
  }
  rep_hist_stability_reset();
  return 0;
}
