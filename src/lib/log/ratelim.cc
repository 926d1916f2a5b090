#include "lib/log/ratelim.h"

#include <atomic>

#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {
// Where the counter stops; from just below it the notice says "over".
constexpr int RATELIM_TOOMANY = 16 * 1000 * 1000;
// Starts at 1, so that a limiter's 0 means never used.
std::atomic<unsigned> ratelim_generation{1};
}  // namespace

void ratelim_reset_all_for_test(void)
{
  ratelim_generation.fetch_add(1, std::memory_order_relaxed);
}

char *rate_limit_log(ratelim_t *lim, time_t now)
{
  const unsigned generation = ratelim_generation.load(std::memory_order_relaxed);
  if (lim->generation != generation) {
    if (lim->generation != 0) {
      lim->last_allowed = 0;
      lim->n_calls_since_last_time = 0;
    }
    lim->generation = generation;
  }
  if (lim->rate + lim->last_allowed <= now) {
    const int n = lim->n_calls_since_last_time;
    lim->last_allowed = now;
    lim->n_calls_since_last_time = 0;
    if (n == 0)
      return zub_strdup("");
    char *m = nullptr;
    zub_asprintf(&m, " [%s%d similar message(s) suppressed in last %d seconds]",
                 n >= RATELIM_TOOMANY - 1 ? "over " : "", n, lim->rate);
    return m;
  }
  if (lim->n_calls_since_last_time <= RATELIM_TOOMANY)
    ++lim->n_calls_since_last_time;
  return nullptr;
}
