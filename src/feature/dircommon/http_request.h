#pragma once
// Reading an HTTP request head: its request line and its header lines, for
// the directory server and the HTTP CONNECT front end.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct connection_t;

// Limits of a directory message: a head (with its blank line) below 50000
// bytes, a body below 16777215.
constexpr size_t MAX_HEADERS_SIZE = 50000;
constexpr size_t MAX_DIR_DL_SIZE = 0xFFFFFF;
constexpr size_t MAX_DIR_UL_SIZE = 0xFFFFFF;

// Splits the request line at the start of `headers` into a new command and
// a new target ("GET", "/zub/..."); an absolute "http[s]://host/path"
// target is cut to its path. The line must end in "HTTP/1.<n>" and a
// carriage return. 0, or -1 with nothing stored.
int parse_http_command(const char *headers, char **command_out, char **url_out);
// The target of the request line as a new string below "/zub/": one outside
// it is put there ("/a" becomes "/zub/a"). 0, or -1 with nothing stored.
int parse_http_url(const char *headers, char **url_out);
// A new copy of the value of the first header line that begins, ignoring
// case, with `which` (the name with its colon and space, "Host: "), up to
// the end of the line; null when there is none. The value also stops at a
// bare line feed: the HTTP CONNECT front end reads heads whose lines end so.
[[nodiscard]] char *http_get_header(const char *headers, const char *which);

// What a directory request asks for, by the start of its head (any case).
enum http_request_kind_t { HTTP_REQUEST_GET, HTTP_REQUEST_POST, HTTP_REQUEST_UNKNOWN };
// Any other command is logged as one the server closes on.
http_request_kind_t http_request_kind(const char *headers);
// The If-Modified-Since time of a request head in seconds since 1970, or 0
// when it has none or one that does not read as an HTTP date.
time_t http_request_if_modified_since(const char *headers);
// The methods (bit m for method m) an Accept-Encoding value names, always
// with NO_METHOD; unknown tokens are ignored.
unsigned parse_accept_encoding_header(const char *value);
// The methods a GET may be answered in: a URL ending in ".z" loses that
// suffix (in place) and allows deflate; an Accept-Encoding header adds what
// it names. Only methods this build supports are kept.
unsigned http_request_compression_capability(char *url, const char *headers);
// A request forwarded by a proxy on the same host names its client in
// Forwarded-For (or X-Forwarded-For): that address becomes the connection's
// address text, unless it is not a public address. Only a plain connection
// from a loopback address is believed.
void http_set_address_origin(const char *headers, connection_t *conn);
// Decodes one SHA3-256 digest of 64 hexadecimal digits. 0, or -1 after a
// protocol warning naming `location`, the escaped text and `action`.
int parse_one_diff_hash(uint8_t *digest, const char *hex, const char *location,
                        const char *action);
