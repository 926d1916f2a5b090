#include "feature/relay/dns.h"

void assert_connection_edge_not_dns_pending(const edge_connection_t *) {}

// No exit resolver yet: nothing to configure, so nothing can fail.
int dns_init(void)
{
  return 0;
}

int has_dns_init_failed(void)
{
  return 0;
}

void dns_reset_correctness_checks(void) {}

void dns_free_all(void) {}
