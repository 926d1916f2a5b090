#include "feature/dircommon/directory.h"

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirclient_internal.h"
#include "feature/dircache/dircache.h"
#include "feature/relay/routermode.h"
#include "feature/stats/geoip_stats.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Most a client keeps before the server's end of file: 10 MB, and 50 MB
// for votes.
constexpr size_t MAX_DIRECTORY_OBJECT_SIZE = 10 * (1 << 20);
constexpr size_t MAX_VOTE_DL_SIZE = 50 * (1 << 20);

}  // namespace

int connection_dir_process_inbuf(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  if (base->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT) {
    if (directory_handle_command(conn) < 0) {
      connection_mark_for_close(base);
      return -1;
    }
    return 0;
  }
  const size_t max_size =
      base->purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ? MAX_VOTE_DL_SIZE : MAX_DIRECTORY_OBJECT_SIZE;
  if (connection_get_inbuf_len(base) > max_size) {
    log_warn(LD_HTTP,
             "Too much data received from directory connection (%s): denial of service "
             "attempt, or you need to upgrade?",
             base->address);
    connection_mark_for_close(base);
    return -1;
  }
  if (!base->inbuf_reached_eof)
    log_debug(LD_HTTP, "Got data, not eof. Leaving on inbuf.");
  return 0;
}

int connection_dir_finished_flushing(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  if (base->marked_for_close)
    return 0;
  // For a direct connection the response is out; for a tunnelled one only
  // the first leg of it.
  if (conn->dirreq_id)
    geoip_change_dirreq_state(conn->dirreq_id, DIRREQ_TUNNELED, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
  else
    geoip_change_dirreq_state(base->global_identifier, DIRREQ_DIRECT,
                              DIRREQ_FLUSHING_DIR_CONN_FINISHED);
  switch (base->state) {
    case DIR_CONN_STATE_CONNECTING:
    case DIR_CONN_STATE_CLIENT_SENDING:
      log_debug(LD_DIR, "client finished sending command.");
      base->state = DIR_CONN_STATE_CLIENT_READING;
      return 0;
    case DIR_CONN_STATE_SERVER_WRITING:
      if (conn->spool)
        log_warn(LD_BUG, "Emptied a dirserv buffer, but it's still spooling!");
      else
        log_debug(LD_DIRSERV, "Finished writing server response. Closing.");
      connection_mark_for_close(base);
      return 0;
    default:
      log_warn(LD_BUG, "called in unexpected state %d.", base->state);
      zub_unreachable_once();
      return -1;
  }
}

int connection_dir_reached_eof(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  if (base->state != DIR_CONN_STATE_CLIENT_READING) {
    log_info(LD_HTTP, "conn reached eof, not reading. [state=%d] Closing.", base->state);
    // Nothing more is worth flushing to a peer that has gone.
    connection_close_immediate(base);
    connection_mark_for_close(base);
    return -1;
  }
  const int retval = connection_dir_client_reached_eof(conn);
  if (retval == 0)
    base->state = DIR_CONN_STATE_CLIENT_FINISHED;
  connection_mark_for_close(base);
  return retval;
}

int connection_dir_finished_connecting(dir_connection_t *conn)
{
  connection_t *base = &conn->base_;
  zub_require(base->type == CONN_TYPE_DIR);
  zub_require(base->state == DIR_CONN_STATE_CONNECTING);
  log_debug(LD_HTTP, "Dir connection to router %s:%u established.", base->address,
            unsigned(base->port));
  base->state = DIR_CONN_STATE_CLIENT_SENDING;
  return 0;
}
