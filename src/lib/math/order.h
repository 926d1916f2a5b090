#pragma once
// Order statistics. Each sorts the array in place, ascending, and returns the
// element at index `nth`; nth outside 0 .. n_elements-1 is a fatal assertion.
// The median is the element at (n - 1) / 2, the lower one for even counts.
// NaNs sort after every number, so a stray NaN cannot break the sort.

#include <cstdint>
#include <ctime>

int find_nth_int(int *array, int n_elements, int nth);
time_t find_nth_time(time_t *array, int n_elements, int nth);
double find_nth_double(double *array, int n_elements, int nth);
uint32_t find_nth_uint32(uint32_t *array, int n_elements, int nth);
int32_t find_nth_int32(int32_t *array, int n_elements, int nth);
long find_nth_long(long *array, int n_elements, int nth);
