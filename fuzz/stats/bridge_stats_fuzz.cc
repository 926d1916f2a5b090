// A "bridge-stats" file as the extra-info reads it back: any bytes are
// judged without reading past their end, at several times around the
// file's own.
#include <cstdint>
#include <string>

#include "feature/stats/geoip_stats_internal.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = [] {
    fuzz_quiet_start();
    return true;
  }();
  (void)started;
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (time_t now : {time_t(0), time_t(1767312000), time_t(1767312000 + 90000), time_t(-1)})
    (void)geoip_bridge_stats_acceptable(text.c_str(), now);
  return 0;
}
