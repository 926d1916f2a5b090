#include "core/or/connection_edge.h"

#include "core/or/socks_request.h"
#include "lib/log/util_bug.h"

edge_connection_t *TO_EDGE_CONN(connection_t *c)
{
  zub_require(c->magic == EDGE_CONNECTION_MAGIC || c->magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<edge_connection_t *>(c);
}

const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c)
{
  return TO_EDGE_CONN(const_cast<connection_t *>(c));
}

entry_connection_t *TO_ENTRY_CONN(connection_t *c)
{
  zub_require(c->magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<entry_connection_t *>(c);
}

const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c)
{
  return TO_ENTRY_CONN(const_cast<connection_t *>(c));
}

entry_connection_t *EDGE_TO_ENTRY_CONN(edge_connection_t *c)
{
  zub_require(c->base_.magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<entry_connection_t *>(c);
}

// Half-closed streams are recorded once streams run over circuits; until
// then a record holds nothing but itself.
void half_edge_free_(half_edge_t *he)
{
  zub_free(he);
}

void connection_exit_about_to_close(edge_connection_t *) {}

void connection_ap_about_to_close(entry_connection_t *) {}

void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *, const char *) {}

int connection_edge_end_errno(edge_connection_t *) { return 0; }

void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file)
{
  connection_t *base = ENTRY_TO_CONN(conn);
  if (!base->marked_for_close)
    conn->edge_.end_reason = uint16_t(endreason);
  connection_mark_for_close_(base, line, file);
}

namespace {

// The most a client may send on each kind of client port before its stream
// has somewhere to go: a SOCKS 5 method offer, user name and password and
// request sent back to back (257 + 513 + 262 bytes, more than any SOCKS 4
// request); a NATD line of 28 characters and its line feed; HTTP CONNECT
// headers below 8192 bytes and a body below 1024; on a transparent port,
// what the stream's first data cell would carry.
size_t largest_client_request(int listener_type)
{
  switch (listener_type) {
    case CONN_TYPE_AP_LISTENER: return 1032;
    case CONN_TYPE_AP_NATD_LISTENER: return 29;
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER: return 8191 + 1023;
    default: return 498;
  }
}

// A client stream from a front end whose request nothing reads yet.
bool awaits_front_end(const connection_t *conn)
{
  return conn->type == CONN_TYPE_AP && !conn->linked && conn->state != AP_CONN_STATE_OPEN;
}

}  // namespace

// Until the front ends and circuits exist, nothing here reads a request:
// input waits, bounded by what one request may take, and the stream closes
// when its client does.
int connection_edge_process_inbuf(edge_connection_t *conn, int)
{
  connection_t *base = &conn->base_;
  if (!awaits_front_end(base))
    return 0;
  const entry_connection_t *entry = EDGE_TO_ENTRY_CONN(conn);
  const int listener_type = entry->socks_request ? entry->socks_request->listener_type : 0;
  return connection_close_if_input_exceeds(base, largest_client_request(listener_type));
}
int connection_edge_flushed_some(edge_connection_t *) { return 0; }
int connection_edge_finished_flushing(edge_connection_t *) { return 0; }
int connection_edge_reached_eof(edge_connection_t *conn)
{
  return awaits_front_end(&conn->base_) ? connection_close_at_eof(&conn->base_) : 0;
}
int connection_edge_finished_connecting(edge_connection_t *) { return 0; }

int connection_ap_process_transparent(entry_connection_t *) { return 0; }
