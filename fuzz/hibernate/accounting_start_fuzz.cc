// AccountingStart values as a configuration file gives them. Checking and
// applying agree; an accepted value gives periods, at times around a
// daylight-saving change, that end after they begin and last from 23 hours
// (a short day) to 31 days and an hour.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static or_options_t *options = [] {
    fuzz_quiet_start();
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    or_options_t *o = options_new();
    options_init(o);
    config_replace_global_options(o);
    return o;
  }();

  // A configuration value ends at its first NUL or line feed.
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.substr(0, value.find_first_of(std::string("\0\n", 2)));
  zub_free(options->AccountingStart);
  options->AccountingStart = zub_strdup(value.c_str());

  accounting_reset_for_test();
  const int checked = accounting_parse_options(options, 1);
  const accounting_state_t before = *accounting_get_state();
  if (before.cfg_unit != UNIT_MONTH || before.cfg_start_day != 1)
    abort();  // checking alone changed the period
  const int applied = accounting_parse_options(options, 0);
  if (checked != applied)
    abort();
  if (applied < 0)
    return 0;
  // Around the spring change of 2023, and the autumn one.
  for (time_t t : {time_t(1679792400), time_t(1679824800), time_t(1698541200)}) {
    const time_t begin = edge_of_accounting_period_containing(t, 0);
    const time_t end = edge_of_accounting_period_containing(t, 1);
    const time_t length = end - begin;
    if (length < 23 * 3600 || length > 31 * 86400 + 3600)
      abort();
  }
  return 0;
}
