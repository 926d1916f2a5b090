#pragma once
// The start-up every directory-document target shares: only errors are
// logged, so a run's output stays readable, and the maps hash under a fixed
// process-wide key, so a replayed input takes the same path each time.

#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"

inline void fuzz_quiet_start()
{
  log_global_min_severity_ = LOG_ERR;
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  siphash_set_global_key(&key);
}
