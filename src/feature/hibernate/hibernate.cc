#include "feature/hibernate/hibernate.h"

#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate_internal.h"

namespace {
accounting_totals_t totals;
}

accounting_totals_t *accounting_get_totals(void) { return &totals; }

int accounting_is_enabled(const or_options_t *options)
{
  return options->AccountingMax != 0;
}

void accounting_run_housekeeping(time_t)
{
  // Accounting is not kept yet: its lines stay in the state as loaded.
}

void accounting_add_bytes(uint64_t n_read, uint64_t n_written, int seconds)
{
  totals.read += n_read;
  totals.written += n_written;
  totals.seconds += seconds;
  ++totals.calls;
}

// Hibernation starts with accounting limits; until then the relay is awake.
int we_are_hibernating(void) { return 0; }
int we_are_fully_hibernating(void) { return 0; }
