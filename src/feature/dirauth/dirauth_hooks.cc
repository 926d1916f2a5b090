/*
 * Keeps the process's single hook set; dirauth_now looks up the clock on each call, so a changed
 * or reset hook takes effect at once.
 */
#include "feature/dirauth/dirauth_hooks.h"

namespace {

dirauth_hooks_t hooks;

time_t wall_clock(void)
{
  return time(nullptr);
}

}  // namespace

dirauth_hooks_t *dirauth_hooks(void)
{
  return &hooks;
}

void dirauth_hooks_reset(void)
{
  hooks = dirauth_hooks_t();
}

time_t dirauth_now(void)
{
  return hooks.now.get_or(wall_clock)();
}
