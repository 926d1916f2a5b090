// The bandwidth-history keys of the state file, restored as start-up
// restores them, at a fixed time, in relay mode. A restore either succeeds
// or leaves four empty histories; whatever it restored saves back into the
// state and the extra-info lines without fault, and a restore never takes
// time that grows with the seconds a saved value claims to cover.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    fuzz_quiet_start();
    or_options_t *o = options_new();
    options_init(o);
    o->ORPort_set = 1;
    config_replace_global_options(o);
    update_approx_time(1767225600);
    return true;
  }();
  (void)ready;

  const std::string text(reinterpret_cast<const char *>(data), size);
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, 0) < 0)
    return 0;
  auto *state = static_cast<or_state_t *>(config_new(&state_format));
  config_init(&state_format, state);
  char *msg = nullptr;
  const int assigned = config_assign(&state_format, state, lines, 0, &msg);
  zub_free(msg);
  config_free_lines(lines);
  if (assigned == 0) {
    bw_arrays_init();
    char *err = nullptr;
    const int r = rep_hist_load_state(state, &err);
    if ((r < 0) != (err != nullptr))
      abort();
    zub_free(err);
    if (r < 0)
      for (rep_hist_kind_t k : {BW_READ, BW_WRITE, BW_DIR_READ, BW_DIR_WRITE})
        if (rep_hist_get_bw_array(k)->num_maxes_set != 0 ||
            rep_hist_get_bw_array(k)->total_in_period != 0)
          abort();
    (void)rep_hist_bandwidth_assess();
    char *text_lines = rep_hist_get_bandwidth_lines();
    zub_free(text_lines);
    rep_hist_update_state(state);
  }
  config_free_(&state_format, state);
  return 0;
}
