#include "lib/math/order.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "lib/log/util_bug.h"

namespace {

// Plain less-than, except that NaN (unordered with everything) goes last: a
// comparison that is not a strict weak order lets std::sort run off the array.
template <class T>
bool order_less(T a, T b)
{
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a))
      return false;
    if (std::isnan(b))
      return true;
  }
  return a < b;
}

template <class T>
T find_nth(T *array, int n_elements, int nth)
{
  zub_require(nth >= 0);
  zub_require(nth < n_elements);
  std::sort(array, array + n_elements, order_less<T>);
  return array[nth];
}

}  // namespace

int find_nth_int(int *array, int n_elements, int nth)
{
  return find_nth(array, n_elements, nth);
}

time_t find_nth_time(time_t *array, int n_elements, int nth)
{
  return find_nth(array, n_elements, nth);
}

double find_nth_double(double *array, int n_elements, int nth)
{
  return find_nth(array, n_elements, nth);
}

uint32_t find_nth_uint32(uint32_t *array, int n_elements, int nth)
{
  return find_nth(array, n_elements, nth);
}

int32_t find_nth_int32(int32_t *array, int n_elements, int nth)
{
  return find_nth(array, n_elements, nth);
}

long find_nth_long(long *array, int n_elements, int nth)
{
  return find_nth(array, n_elements, nth);
}
