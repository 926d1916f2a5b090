#pragma once
// Outgoing connects: TCP toward an address and port, bound to the
// configured outbound address, or a unix socket. Main thread only.

#include <sys/socket.h>

#include <cstdint>

#include "lib/net/address.h"

struct connection_t;
struct or_options_t;

// 1 when connected at once, 0 while in progress (the write path finishes
// it), -1 with *socket_error set. `address` is for the logs.
int connection_connect(connection_t *conn, const char *address, const zub_addr_t *addr,
                       uint16_t port, int *socket_error);
// The same toward a unix socket; never bound.
int connection_connect_unix(connection_t *conn, const char *socket_path, int *socket_error);
// The common part; `bindaddr` may be null.
int connection_connect_sockaddr(connection_t *conn, const struct sockaddr *sa, socklen_t sa_len,
                                const struct sockaddr *bindaddr, socklen_t bindaddr_len,
                                int *socket_error);
// The address an outgoing connection of `conn_type` in `family` binds to,
// or null.
const zub_addr_t *conn_get_outbound_address(sa_family_t family, const or_options_t *options,
                                            unsigned int conn_type);
