// The client streams waiting for a circuit. A post-loop event tries to
// attach them all once the current loop turn ends, so that streams added
// while a callback runs are attached together, in order of addition.
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "lib/container/smartlist.h"
#include "lib/err/backtrace.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

smartlist_t *pending_entry_connections = nullptr;
// A stream was added since the last attach pass.
int untried_pending_connections = 0;
mainloop_event_t *attach_pending_entry_connections_ev = nullptr;

void attach_pending_entry_connections_cb(mainloop_event_t *, void *)
{
  connection_ap_attach_pending(0);
}

void clear_place(entry_connection_t *entry_conn)
{
  entry_conn->marked_pending_circ_file = nullptr;
  entry_conn->marked_pending_circ_line = 0;
}

}  // namespace

void connection_ap_mark_as_pending_circuit_(entry_connection_t *entry_conn, const char *fname,
                                            int lineno)
{
  connection_t *conn = ENTRY_TO_CONN(entry_conn);
  zub_require(conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  zub_require(conn->magic == ENTRY_CONNECTION_MAGIC);
  if (conn->marked_for_close)
    return;
  if (!pending_entry_connections)
    pending_entry_connections = smartlist_new();
  if (!attach_pending_entry_connections_ev)
    attach_pending_entry_connections_ev =
        mainloop_event_postloop_new(attach_pending_entry_connections_cb, nullptr);
  if (smartlist_contains(pending_entry_connections, entry_conn)) {
    log_warn(LD_BUG, "What?? pending_entry_connections already contains %p! (Called from %s:%d.)",
             static_cast<void *>(entry_conn), fname, lineno);
    log_warn(LD_BUG, "(Previously called from %s:%d.)\n",
             entry_conn->marked_pending_circ_file ? entry_conn->marked_pending_circ_file
                                                  : "<NULL>",
             entry_conn->marked_pending_circ_line);
    log_backtrace_impl(LOG_WARN, LD_BUG, "To debug, this may help", zub_log);
    return;
  }
  entry_conn->marked_pending_circ_file = fname;
  entry_conn->marked_pending_circ_line = uint16_t(lineno);
  untried_pending_connections = 1;
  smartlist_add(pending_entry_connections, entry_conn);
  mainloop_event_activate(attach_pending_entry_connections_ev);
}

void connection_ap_mark_as_non_pending_circuit(entry_connection_t *entry_conn)
{
  if (pending_entry_connections)
    smartlist_remove(pending_entry_connections, entry_conn);
  clear_place(entry_conn);
}

void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *entry_conn,
                                                   const char *where)
{
  if (pending_entry_connections && smartlist_contains(pending_entry_connections, entry_conn)) {
    log_warn(LD_BUG, "What was %p doing in pending_entry_connections in %s?",
             static_cast<void *>(entry_conn), where);
    connection_ap_mark_as_non_pending_circuit(entry_conn);
  }
}

void connection_ap_attach_pending(int retry)
{
  if (!pending_entry_connections)
    return;
  if (!retry && !untried_pending_connections)
    return;
  // Streams added during the pass go to the fresh list.
  smartlist_t *pending = pending_entry_connections;
  pending_entry_connections = smartlist_new();

  SMARTLIST_FOREACH_BEGIN (pending, entry_connection_t *, entry_conn) {
    zub_require(entry_conn);
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    if (conn->marked_for_close) {
      clear_place(entry_conn);
      continue;
    }
    if (conn->magic != ENTRY_CONNECTION_MAGIC) {
      log_warn(LD_BUG, "%p has impossible magic value %u.", static_cast<void *>(entry_conn),
               unsigned(conn->magic));
      clear_place(entry_conn);
      continue;
    }
    if (conn->state != AP_CONN_STATE_CIRCUIT_WAIT) {
      log_warn(LD_BUG,
               "%p is no longer in circuit_wait. Its current state is %s. Why is it on "
               "pending_entry_connections?",
               static_cast<void *>(entry_conn), conn_state_to_string(conn->type, conn->state));
      clear_place(entry_conn);
      continue;
    }
    if (connection_ap_handshake_attach_circuit(entry_conn) < 0 && !conn->marked_for_close)
      connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_CANT_ATTACH);
    if (!conn->marked_for_close && conn->type == CONN_TYPE_AP &&
        conn->state == AP_CONN_STATE_CIRCUIT_WAIT) {
      if (!smartlist_contains(pending_entry_connections, entry_conn))
        smartlist_add(pending_entry_connections, entry_conn);
      continue;
    }
    clear_place(entry_conn);
  } SMARTLIST_FOREACH_END(entry_conn);

  smartlist_free(pending);
  untried_pending_connections = 0;
}

void connection_ap_rescan_and_attach_pending(void)
{
  if (!pending_entry_connections)
    pending_entry_connections = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, conn) {
    if (conn->marked_for_close || conn->type != CONN_TYPE_AP ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT)
      continue;
    entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(TO_EDGE_CONN(conn));
    if (smartlist_contains(pending_entry_connections, entry_conn))
      continue;
    log_warn(LD_BUG,
             "Found a connection %p that was supposed to be in pending_entry_connections, but "
             "wasn't. No worries; adding it.",
             static_cast<void *>(entry_conn));
    untried_pending_connections = 1;
    connection_ap_mark_as_pending_circuit(entry_conn);
  } SMARTLIST_FOREACH_END(conn);
  connection_ap_attach_pending(1);
}

void connection_edge_free_all(void)
{
  untried_pending_connections = 0;
  smartlist_free(pending_entry_connections);
  pending_entry_connections = nullptr;
  mainloop_event_free(attach_pending_entry_connections_ev);
}
