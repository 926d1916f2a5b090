#include "core/or/circuituse.h"

#include <strings.h>

#include <cinttypes>

#include "app/config/or_options_st.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/string/util_string.h"

void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle)
{
  log_notice(LD_GENERAL, "Your system clock just jumped %" PRId64 " seconds %s; "
             "assuming established circuits no longer work.",
             seconds_elapsed >= 0 ? seconds_elapsed : -seconds_elapsed,
             seconds_elapsed >= 0 ? "forward" : "backward");
  (void)was_idle;
}

namespace {
int performed_bandwidth_test = 0;
}

void reset_bandwidth_test(void)
{
  performed_bandwidth_test = 0;
}

void note_bandwidth_test_performed(void)
{
  performed_bandwidth_test = 1;
}

int have_performed_bandwidth_test(void)
{
  return performed_bandwidth_test;
}

int hostname_in_track_host_exits(const or_options_t *options, const char *address)
{
  if (!options->TrackHostExits)
    return 0;
  SMARTLIST_FOREACH_BEGIN (options->TrackHostExits, const char *, cp) {
    if (cp[0] == '.') {
      // ".example.com" covers the domain and everything under it.
      if (cp[1] == '\0' || !strcasecmpend(address, cp) || !strcasecmp(address, cp + 1))
        return 1;
    } else if (!strcasecmp(cp, address)) {
      return 1;
    }
  } SMARTLIST_FOREACH_END(cp);
  return 0;
}
