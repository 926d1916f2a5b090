#pragma once
// Bandwidth accounting, as the state file sees it.

#include <ctime>

struct or_options_t;

// 1 when the options ask for bandwidth accounting.
int accounting_is_enabled(const or_options_t *options);
// Brings the accounting interval up to date; may record data into the state.
void accounting_run_housekeeping(time_t now);
