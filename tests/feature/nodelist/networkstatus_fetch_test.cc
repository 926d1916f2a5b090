#include <gtest/gtest.h>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"

namespace {

constexpr time_t T = 1767225600;

TEST(FetchWindow, CachesClientsAuthoritiesAndShortPeriods)
{
  const struct {
    long fresh, valid;
    bool cache, early, late;
    time_t now;
    time_t start;
    long dl_interval;
  } cases[] = {
      {3600, 10800, true, false, false, T, T + 3720, 1800},   // cache: 2 to 32 minutes after
      {3600, 10800, false, false, false, T, T + 6300, 3937},  // client
      {3600, 10800, true, true, false, T, T + 3720, 60},      // authority or extra early
      {960, 10800, true, false, false, T, T + 960 + 60, 480}, // margin of 960 / 16
      {60, 10800, true, true, false, T, T + 60 + 3, 30},      // too short for the 60 s window
      {3600, 10800, false, false, true, T, T + 6300 + 3937 + 120, 4500 - 3937 - 240},
      // No room: fresh-until at valid-until, then a valid-until just after it.
      {10800, 10800, false, false, false, T + 100, T + 10800, 1},
      {3600, 3700, true, false, false, T + 3650, T + 3650, 50},
  };
  for (const auto &c : cases) {
    networkstatus_t ns{};
    ns.valid_after = T;
    ns.fresh_until = T + c.fresh;
    ns.valid_until = T + c.valid;
    time_t start = 0;
    long dl = 0;
    networkstatus_fetch_window_(&ns, c.now, c.cache, c.early, c.late, &start, &dl);
    EXPECT_EQ(start - T, c.start - T) << c.fresh << " " << c.valid << " " << c.cache;
    EXPECT_EQ(dl, c.dl_interval) << c.fresh << " " << c.valid << " " << c.cache;
    EXPECT_GE(dl, 1);
    EXPECT_LE(start + dl, ns.valid_until + 1);
  }
}

}  // namespace
