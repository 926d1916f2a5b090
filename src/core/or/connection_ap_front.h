#pragma once
// The front ends of client streams besides SOCKS: transparently redirected
// connections (their destination read from the socket), NATD's one-line
// request and HTTP CONNECT. The input dispatcher of every stream and the
// transparent entry point are declared with the streams
// (core/or/connection_edge.h).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "lib/log/hook.h"

struct buf_t;

// NATD: the longest line before its line feed.
#define NATD_MAX_LINE_LEN 28
// HTTP CONNECT: the header block is shorter than this, and so is a body
// announced by Content-Length, which is read and discarded.
#define HTTP_CONNECT_MAX_HEADERS 8192
#define HTTP_CONNECT_MAX_BODY 1024

// Takes one NATD request line off `buf`: 1 with the address (NUL-ended,
// at most 255 characters, not checked further) and the port set, 0 while
// the line is incomplete, -1 (logged) for a line that is too long (left in
// `buf`) or malformed (taken off).
int natd_fetch_dest(buf_t *buf, char *address_out, size_t address_len, uint16_t *port_out);

// A CONNECT request as it is read off the input.
struct http_connect_request_t {
  char *address;        // the target host, shorter than 256 characters
  uint16_t port;        // 0 when the target gave none
  char *authorization;  // the Proxy-Authorization value, or null; secret
  char *isolation;      // the X-Zub-Stream-Isolation value (< 256 bytes), or null
};
// Takes one CONNECT request off `buf`: 1 with *req filled (the caller
// clears it), 0 while it is incomplete, -1 when it is refused, with
// *error_reply the status line to send (a static text). Whatever follows
// the header block of a request without Content-Length stays in `buf`: it
// is the tunnel's first data.
int fetch_http_connect_request(buf_t *buf, http_connect_request_t *req, const char **error_reply);
// Wipes and frees what the request holds.
void http_connect_request_clear(http_connect_request_t *req);

// Test seams of the front ends: the netfilter lookup of a redirected
// socket's original destination (0, or the errno of the failed lookup).
struct connection_ap_front_hooks_t {
  zub_hook<int(int fd, int family, struct sockaddr_storage *out)> original_destination;
};
connection_ap_front_hooks_t *connection_ap_front_hooks(void);
void connection_ap_front_hooks_reset(void);
