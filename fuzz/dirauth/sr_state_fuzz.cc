// "sr-state" text read at start-up at a fixed time. Whatever the text, a
// state comes up; what it saves loads back as the same state, for times the
// ISO form can write (years up to 9999).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_hooks.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_internal.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/hs_common/hs_common.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

#include "../private_dir.h"
#include "../quiet_start.h"

namespace {

constexpr time_t kNow = 1767225600 + 5 * 3600 + 600;  // round 5 of a run
// 10000-01-01 00:00:00 UTC.
constexpr time_t kYear10000 = 253402300800;

// Holds plain copies, so a snapshot outlives the state it was taken from. Commits are compared by
// count and each shared random value by its first byte; the prev and cur flags tell an absent
// value from one that starts with a zero byte.
struct Snapshot {
  time_t valid_after, valid_until;
  int commits;
  bool prev, cur;
  uint8_t prev0, cur0;
  bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(void)
{
  const sr_state_t *s = get_sr_state();
  return {s->valid_after, s->valid_until, digestmap_size(s->commits), s->previous_srv != nullptr,
          s->current_srv != nullptr, s->previous_srv ? s->previous_srv->value[0] : uint8_t(0),
          s->current_srv ? s->current_srv->value[0] : uint8_t(0)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string dir = [] {
    fuzz_quiet_start();
    const std::string d = fuzz_private_dir("sr_state");
    or_options_t *o = get_options_mutable();
    o->DataDirectory = zub_strdup(d.c_str());
    o->AuthoritativeDir = o->V3AuthoritativeDir = 1;
    o->V3AuthVotingInterval = 3600;
    o->TestingV3AuthInitialVotingInterval = 3600;
    dirauth_hooks()->now = [] { return kNow; };
    hs_common_hooks()->networkstatus_get_live_consensus = [](time_t) -> networkstatus_t * {
      return nullptr;
    };
    voting_schedule_hooks()->networkstatus_get_live_consensus =
        [](time_t) -> networkstatus_t * { return nullptr; };
    update_approx_time(kNow);
    // Runs last because the timing is worked out from the intervals, hooks and clock set above.
    voting_schedule_recalculate_timing(get_options(), kNow);
    return d;
  }();
  const std::string path = dir + "/sr-state";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // sr_state_init runs. Truncation keeps the tail of a longer earlier input out of this one.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(data), std::streamsize(size));

  if (sr_state_init(1, 1) != 0 || !sr_state_is_initialized())
    abort();
  const Snapshot first = snapshot();
  sr_state_free_all();
  // The state is already freed, so returning here leaks nothing. The bound is exclusive:
  // 253402300799, the last second of 9999, still goes through the reload.
  if (first.valid_after >= kYear10000 || first.valid_until >= kYear10000)
    return 0;
  if (sr_state_init(1, 1) != 0)
    abort();
  // The first state was freed before the second init, so what matches here has come back through
  // the saved file.
  const Snapshot second = snapshot();
  if (!(first == second))
    abort();
  sr_state_free_all();
  return 0;
}
