// The bodies of +POSTDESCRIPTOR and +HSPOST as the command reader hands
// them over: an options line, then a descriptor. Each answers one reply
// line.
#include <cstdint>
#include <string>

#include "feature/control/control_cmd.h"
#include "control_fuzz.h"

namespace {

#define check(expr) control_fuzz_check_at((expr), "control_post_options", #expr)

control_connection_t *controller = nullptr;

void one_reply(void)
{
  const std::string got = control_fuzz_take_output(controller);
  check(got.size() >= 6 && got.find("\r\n") == got.size() - 2);
  check(got[0] >= '2' && got[0] <= '5');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (controller = control_fuzz_start(), true);
  (void)started;
  if (size > 65536)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  handle_control_postdescriptor(controller, uint32_t(size), text.c_str());
  one_reply();
  handle_control_hspost(controller, uint32_t(size), text.c_str());
  one_reply();
  return 0;
}
