#pragma once
// Bandwidth accounting, as the state file and the connection layer see it.

#include <cstdint>
#include <ctime>

struct or_options_t;

// 1 when the options ask for bandwidth accounting.
int accounting_is_enabled(const or_options_t *options);
// Brings the accounting interval up to date; may record data into the state.
void accounting_run_housekeeping(time_t now);
// Counts bytes moved against the accounting period; `seconds` is the time
// since the last call.
void accounting_add_bytes(uint64_t n_read, uint64_t n_written, int seconds);

// 1 while the relay is hibernating or shutting down: it takes no new
// traffic.
int we_are_hibernating(void);
// 1 only while dormant: even relay connections are closed.
int we_are_fully_hibernating(void);
