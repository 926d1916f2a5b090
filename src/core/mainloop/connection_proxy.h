#pragma once
// The client side of the proxies an OR link may cross before its TLS
// handshake: HTTP CONNECT, SOCKS 4 and SOCKS 5 (no authentication or
// RFC 1929 username and password), toward a configured proxy or a
// pluggable transport's local SOCKS proxy. Main thread only.

#include <cstdint>

#include "core/mainloop/connection.h"
#include "core/proto/proto_socks_client.h"

struct or_options_t;

// Which kind of proxy an outgoing OR connection crosses.
#define PROXY_TYPE_NONE 0
#define PROXY_TYPE_CONNECT 1
#define PROXY_TYPE_SOCKS4 2
#define PROXY_TYPE_SOCKS5 3
#define PROXY_TYPE_PLUGGABLE 4


// The proxy type the options ask for.
int get_proxy_type(void);
// The proxy an outgoing OR connection must use: 0 with the proxy's
// address, port and type (type PROXY_TYPE_NONE, port 0 when none), or -1
// when its bridge names a transport that is not configured.
int get_proxy_addrport(zub_addr_t *addr, uint16_t *port, int *proxy_type,
                       const connection_t *conn);
// Queues the first proxy message toward conn->addr:conn->port. 0, or -1
// when the handshake cannot start.
int connection_proxy_connect(connection_t *conn, int type);
// Consumes proxy replies from the input: 1 when the tunnel is up, 0 when
// more input is needed, -1 on failure (the caller closes).
int connection_read_proxy_handshake(connection_t *conn);
// Basic authorisation text for "user:password": a new base64 string
// (padded, one line), or null.
[[nodiscard]] char *alloc_http_authenticator(const char *authenticator);
// The name of a handshake state ("???" past the last).
const char *connection_proxy_state_to_string(int state);
