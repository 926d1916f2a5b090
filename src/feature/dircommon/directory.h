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
// Input arrived: a server waiting for a request answers it once it is
// complete; a client waits for end of file, up to its size limit. -1 when
// the connection was marked for close.
int connection_dir_process_inbuf(dir_connection_t *conn);
// The output is flushed: a client's request is out, it now reads; a
// server's answer is out, it closes.
int connection_dir_finished_flushing(dir_connection_t *conn);
// End of file: a client's whole response is in and is handled, once; any
// other connection closes without flushing. The connection is marked for
// close; 0 when a response was handled with success.
int connection_dir_reached_eof(dir_connection_t *conn);
// A client's TCP connect completed.
int connection_dir_finished_connecting(dir_connection_t *conn);
