#include "feature/hibernate/hibernate.h"

#include "app/config/or_options_st.h"

int accounting_is_enabled(const or_options_t *options)
{
  return options->AccountingMax != 0;
}

void accounting_run_housekeeping(time_t)
{
  // Accounting is not kept yet: its lines stay in the state as loaded.
}
