#include "feature/relay/selftest.h"

void router_do_reachability_checks(int test_or, int test_dir)
{
  (void)test_or;
  (void)test_dir;
}
