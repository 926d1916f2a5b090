#pragma once
// What the connection layer calls of streams: the downcasts, the last
// notifications, the stream handlers and closing an unattached client
// stream.

#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "lib/malloc/malloc.h"

// A stream closed here that may still receive cells on its circuit.
struct half_edge_t;
void half_edge_free_(half_edge_t *he);
#define half_edge_free(he) FREE_AND_NULL(half_edge_free_, (he))

// The edge magic or the entry magic; anything else stops the program.
edge_connection_t *TO_EDGE_CONN(connection_t *c);
const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c);
entry_connection_t *TO_ENTRY_CONN(connection_t *c);
const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c);
entry_connection_t *EDGE_TO_ENTRY_CONN(edge_connection_t *c);
inline connection_t *ENTRY_TO_CONN(entry_connection_t *c) { return &c->edge_.base_; }
inline edge_connection_t *ENTRY_TO_EDGE_CONN(entry_connection_t *c) { return &c->edge_; }

void connection_exit_about_to_close(edge_connection_t *edge_conn);
void connection_ap_about_to_close(entry_connection_t *entry_conn);
// Removes the stream from the streams waiting for a circuit, warning when
// it was still there.
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *entry_conn,
                                                   const char *where);
// Sends the stream's END with the reason matching the current socket error.
int connection_edge_end_errno(edge_connection_t *conn);
// Closes a client stream that is not attached to a circuit.
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file);
#define connection_mark_unattached_ap(c, r) \
  connection_mark_unattached_ap_((c), (r), __LINE__, ZUB_SRC_FILE_)

// Stream handlers; each returns 0, or a negative value after closing.
int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial);
int connection_edge_flushed_some(edge_connection_t *conn);
int connection_edge_finished_flushing(edge_connection_t *conn);
int connection_edge_reached_eof(edge_connection_t *conn);
int connection_edge_finished_connecting(edge_connection_t *conn);
// Learns the original destination of a transparently redirected client
// stream and attaches it. 0, or -1 after closing it. Until circuits can
// carry streams it waits unattached.
int connection_ap_process_transparent(entry_connection_t *conn);
