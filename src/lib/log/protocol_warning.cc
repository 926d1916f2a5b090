#include "lib/log/protocol_warning.h"

#include <atomic>

#include "lib/log/log.h"

namespace {
// Read by handshake workers while the main thread may change it.
std::atomic<int> protocol_warning_severity{LOG_WARN};
} // namespace

int get_protocol_warning_severity_level(void)
{
  return protocol_warning_severity.load(std::memory_order_relaxed);
}

void set_protocol_warning_severity_level(int severity)
{
  protocol_warning_severity.store(severity, std::memory_order_relaxed);
}
