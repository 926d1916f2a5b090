#pragma once
// HTTP messages out of a byte buffer, and the probe for an HTTP request
// arriving on a port that speaks something else.

#include <cstddef>

struct buf_t;

// Cuts one HTTP message off the front of the buffer. 1: the message is
// removed; *headers_out (when asked) holds the header block with its blank
// line and *body_out (when asked; body_used must then be given) the body,
// both NUL-terminated and owned by the caller, *body_used the body's length.
// 0: more input is needed. -1: the headers reach max_headerlen, the body
// reaches max_bodylen, or the Content-Length is malformed. Nothing is removed
// unless the result is 1. With force_complete a body shorter than its
// Content-Length is taken as it is.
int fetch_from_buf_http(buf_t *buf, char **headers_out, size_t max_headerlen, char **body_out,
                        size_t *body_used, size_t max_bodylen, int force_complete);

// The same for a request whose body, if any, is discarded: without a
// Content-Length the message ends at its header block, and what follows it
// stays in the buffer.
int fetch_from_buf_http_request(buf_t *buf, char **headers_out, size_t max_headerlen,
                                size_t max_bodylen);

// 1 when the buffer begins with an HTTP method this daemon knows.
int peek_buf_has_http_command(const buf_t *buf);
