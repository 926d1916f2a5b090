#pragma once
// What the connection layer calls of the exit-side resolver.

struct edge_connection_t;

// Checks that an exit stream is not waiting for a resolution.
void assert_connection_edge_not_dns_pending(const edge_connection_t *conn);
