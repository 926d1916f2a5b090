#pragma once
// What accounting has been given, for tests of its callers.

#include <cstdint>

struct accounting_totals_t {
  uint64_t read, written;
  int64_t seconds;
  int calls;
};

accounting_totals_t *accounting_get_totals(void);
