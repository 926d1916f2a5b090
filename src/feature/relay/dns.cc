#include "feature/relay/dns.h"

void assert_connection_edge_not_dns_pending(const edge_connection_t *) {}
