#include <unistd.h>

#include "lib/log/log.h"
#include "lib/thread/threads.h"
#include "lib/thread/threads_internal.h"

namespace {
constexpr int MAX_DETECTABLE_CPUS = 16;
// -2: not computed yet. Computed on the main thread before workers start.
int num_cpus = -2;
}  // namespace

int compute_num_cpus_impl(long conf, long onln)
{
  long count;
  if (conf > 0 && onln < 0) {
    count = conf;
  } else if (onln > 0 && conf < 0) {
    count = onln;
  } else if (conf > 0 && onln > 0) {
    count = onln;
    if (onln < conf)
      log_notice(LD_GENERAL,
                 "I think we have %ld CPUS, but only %ld of them are available. Telling Zub "
                 "to only use %ld. You can override this with the NumCPUs option",
                 conf, onln, onln);
  } else {
    return -1;
  }
  if (count < 1 || count > 2147483646L)
    return -1;
  if (count > MAX_DETECTABLE_CPUS) {
    log_notice(LD_GENERAL,
               "Wow!  I detected that you have %d CPUs. I will not autodetect any more than "
               "%d, though.  If you want to configure more, set NumCPUs in your zubrc",
               int(count), MAX_DETECTABLE_CPUS);
    count = MAX_DETECTABLE_CPUS;
  }
  return int(count);
}

int compute_num_cpus(void)
{
  if (num_cpus == -2)
    num_cpus = compute_num_cpus_impl(sysconf(_SC_NPROCESSORS_CONF),
                                     sysconf(_SC_NPROCESSORS_ONLN));
  return num_cpus;
}
