#pragma once
// Replies of a SOCKS 4 or SOCKS 5 proxy that this daemon speaks to as a
// client, read out of a byte buffer.

struct buf_t;

// Proxy handshake states, as kept in a connection's proxy_state.
#define PROXY_NONE 0
#define PROXY_INFANT 1
#define PROXY_HTTPS_WANT_CONNECT_OK 2
#define PROXY_SOCKS4_WANT_CONNECT_OK 3
#define PROXY_SOCKS5_WANT_AUTH_METHOD_NONE 4
#define PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929 5
#define PROXY_SOCKS5_WANT_AUTH_RFC1929_OK 6
#define PROXY_SOCKS5_WANT_CONNECT_OK 7
#define PROXY_CONNECTED 8

// Checks the proxy's reply for `state` (3 to 7). 1: accepted (the reply
// is removed; the method and authentication replies also discard the rest
// of the input). 2: a SOCKS 5 server asks for username and password. 0:
// incomplete, nothing removed. -1: refused or malformed, *reason (when
// given) a new text.
int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason);
