#include "core/or/connection_edge.h"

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

int connection_edge_process_inbuf(edge_connection_t *, int) { return 0; }
int connection_edge_flushed_some(edge_connection_t *) { return 0; }
int connection_edge_finished_flushing(edge_connection_t *) { return 0; }
int connection_edge_reached_eof(edge_connection_t *) { return 0; }
int connection_edge_finished_connecting(edge_connection_t *) { return 0; }

int connection_ap_process_transparent(entry_connection_t *) { return 0; }
