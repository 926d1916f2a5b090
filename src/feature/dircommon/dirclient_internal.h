#pragma once
// Parts of the directory client that its tests reach directly.

#include <cstddef>

#include "lib/compress/compress.h"

struct dir_connection_t;

// Whether a body could be a document as it stands: empty, or text of the
// kind the purpose fetches. A body under 32 bytes is never one.
int body_is_plausible(const char *body, size_t len, int purpose);
// Undoes the transfer compression of *bodyp (declared as `compression`),
// replacing it and its length. 0, or -1 (logged) when the body cannot be
// read or came in a method an anonymous request must not accept.
int dir_client_decompress_response_body(char **bodyp, size_t *bodylenp,
                                        const dir_connection_t *conn,
                                        compress_method_t compression, int anonymized);
// The client steps at end of file: 0 when the response was handled with
// success, -1 otherwise. The connection is not marked here.
int connection_dir_client_reached_eof(dir_connection_t *conn);
// The failure branch of the close handler.
void connection_dir_request_failed(dir_connection_t *conn);
