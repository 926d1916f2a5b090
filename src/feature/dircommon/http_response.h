#pragma once
// Reading an HTTP response head, and the compression methods both sides of
// a directory transfer offer, accept and choose.

#include <cstddef>
#include <ctime>

#include "lib/compress/compress.h"

// Reads a response head: "HTTP/1.x CODE [reason]" (x 0 or 1, CODE 100 to
// 599) after any leading white space, then the Date and Content-Encoding
// lines. 0 with *code set and, where asked (each may be null): *date (0
// without a readable Date line), *compression (NO_METHOD without a
// Content-Encoding line, UNKNOWN_METHOD for a token we do not know) and
// *reason (a new string, or null when the status line gives none). -1 after
// a warning when the status line does not read so.
int parse_http_response(const char *headers, int *code, time_t *date,
                        compress_method_t *compression, char **reason);

// What a client offers, most wanted first.
extern const compress_method_t client_meth_pref[5];
// What a client accepts on a request that travels anonymously: a rarer
// method would tell the exit which kind of client it serves.
extern const compress_method_t client_meth_allowed_anonymous_compression[3];
// What a server prefers for documents it stores compressed, and for bodies
// it compresses while sending.
extern const compress_method_t srv_meth_pref_precompressed[5];
extern const compress_method_t srv_meth_pref_streaming_compression[4];

// The Accept-Encoding value a client sends: the header tokens of the
// supported members of client_meth_pref, in order, joined by ", ". A new
// string.
[[nodiscard]] char *directory_accept_encoding_value(void);
// Whether an anonymous request may be answered in `method`.
int allowed_anonymous_connection_compression_method(compress_method_t method);
// Logs that an anonymous request was answered in `method`, which it must
// not be.
void warn_disallowed_anonymous_compression_method(compress_method_t method);
// The first method of the server's table (streaming or precompressed) in
// `methods` (bit m for method m); NO_METHOD when none is.
compress_method_t find_best_compression_method(unsigned methods, int stream);
