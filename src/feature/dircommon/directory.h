#pragma once
// What the connection layer calls of directory transfer.

#include <cstdint>

#include <sys/types.h>

#include "feature/dircommon/dir_connection_st.h"
#include "lib/compress/compress.h"
#include "lib/log/util_bug.h"

// Directory purposes: what a directory connection is for. Defined here
// only; the network view and the main loop include this header for them.
#define DIR_PURPOSE_MIN_ 4
// An older onion-service descriptor fetch whose descriptor has arrived.
#define DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2 4
// Fetching a server descriptor or extra-info documents.
#define DIR_PURPOSE_FETCH_SERVERDESC 6
#define DIR_PURPOSE_FETCH_EXTRAINFO 7
#define DIR_PURPOSE_UPLOAD_SERVERDESC 8
#define DIR_PURPOSE_UPLOAD_VOTE 10
#define DIR_PURPOSE_UPLOAD_SIGNATURES 11
#define DIR_PURPOSE_FETCH_STATUS_VOTE 12
#define DIR_PURPOSE_FETCH_DETACHED_SIGNATURES 13
// Fetching a consensus: the flavour name as resource.
#define DIR_PURPOSE_FETCH_CONSENSUS 14
// Fetching certificates: resources "fp/..." and "fp-sk/...".
#define DIR_PURPOSE_FETCH_CERTIFICATE 15
// Serving a request.
#define DIR_PURPOSE_SERVER 16
#define DIR_PURPOSE_UPLOAD_RENDDESC_V2 17
#define DIR_PURPOSE_FETCH_RENDDESC_V2 18
#define DIR_PURPOSE_FETCH_MICRODESC 19
#define DIR_PURPOSE_UPLOAD_HSDESC 20
#define DIR_PURPOSE_FETCH_HSDESC 21
// An onion-service descriptor fetch whose descriptor has arrived.
#define DIR_PURPOSE_HAS_FETCHED_HSDESC 22
#define DIR_PURPOSE_MAX_ 22

#define DIR_PURPOSE_IS_UPLOAD(p)                                                         \
  ((p) == DIR_PURPOSE_UPLOAD_SERVERDESC || (p) == DIR_PURPOSE_UPLOAD_VOTE ||            \
   (p) == DIR_PURPOSE_UPLOAD_SIGNATURES || (p) == DIR_PURPOSE_UPLOAD_RENDDESC_V2 ||     \
   (p) == DIR_PURPOSE_UPLOAD_HSDESC)

// One item of a directory response waiting to be sent.
struct spooled_resource_t {
  unsigned spool_eagerly : 1;
  int spool_source;
  uint8_t digest[32];
};

void spooled_resource_free_(spooled_resource_t *spooled);
#define spooled_resource_free(s) FREE_AND_NULL(spooled_resource_free_, (s))

inline dir_connection_t *TO_DIR_CONN(connection_t *c)
{
  zub_require(c->magic == DIR_CONNECTION_MAGIC);
  return reinterpret_cast<dir_connection_t *>(c);
}
inline const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c)
{
  return TO_DIR_CONN(const_cast<connection_t *>(c));
}

// The handlers of directory connections, which the connection layer calls
// (they are built above every module they reach: zub_feature_dirclient).

// Just before the connection goes: a client request that did not finish
// with success blames its server and guard and counts the failure of what
// it asked for; an onion-service descriptor fetch that found nothing is
// restarted elsewhere.
void connection_dir_about_to_close(dir_connection_t *dir_conn);
// Input arrived: a client waits for end of file, up to its size limit.
int connection_dir_process_inbuf(dir_connection_t *conn);
// The output is flushed: a client's request is out, it now reads.
int connection_dir_finished_flushing(dir_connection_t *conn);
// End of file: a client's whole response is in and is handled, once; the
// connection is marked for close. 0 when it was handled with success.
int connection_dir_reached_eof(dir_connection_t *conn);
// A client's TCP connect completed.
int connection_dir_finished_connecting(dir_connection_t *conn);
int connection_dirserv_flushed_some(dir_connection_t *conn);

// Response heads of the server. A 200 head with the length (when 0 or
// more), the type and encoding (when given), the client's address (unless
// local), the caching lines by `cache_lifetime` (positive: Expires; 0:
// no-cache; negative: none) and `extra_headers` (each ending in CR LF).
void write_http_response_header_impl(dir_connection_t *conn, long length, const char *type,
                                     const char *encoding, const char *extra_headers,
                                     long cache_lifetime);
// The same with the type and encoding that `method` gives.
void write_http_response_headers(dir_connection_t *conn, long length, compress_method_t method,
                                 const char *extra_headers, long cache_lifetime);
// A whole response without a body.
void write_short_http_response(dir_connection_t *conn, int status, const char *reason_phrase);
// How hard to compress a body of `n_bytes` (negative: unknown) sent now.
compression_level_t choose_compression_level(ssize_t n_bytes);

#include "lib/malloc/malloc.h"
