#include "feature/dircommon/directory.h"

#include "core/mainloop/connection.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

void spooled_resource_free_(spooled_resource_t *spooled)
{
  zub_free(spooled);
}

void connection_dir_about_to_close(dir_connection_t *) {}

namespace {

// An accepted request that nothing reads yet.
bool awaits_dir_server(const connection_t *conn)
{
  return conn->purpose == DIR_PURPOSE_SERVER && conn->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT;
}

}  // namespace

// Until the directory server exists nothing reads a request: input waits,
// bounded by the largest request it takes (headers below 50000 bytes, a
// body below 16777215), and the connection closes when its client does.
int connection_dir_process_inbuf(dir_connection_t *conn)
{
  constexpr size_t LARGEST_DIR_REQUEST = (50000 - 1) + (0xFFFFFF - 1);
  if (!awaits_dir_server(&conn->base_))
    return 0;
  return connection_close_if_input_exceeds(&conn->base_, LARGEST_DIR_REQUEST);
}
int connection_dir_finished_flushing(dir_connection_t *) { return 0; }
int connection_dir_reached_eof(dir_connection_t *conn)
{
  return awaits_dir_server(&conn->base_) ? connection_close_at_eof(&conn->base_) : 0;
}
int connection_dir_finished_connecting(dir_connection_t *) { return 0; }
int connection_dirserv_flushed_some(dir_connection_t *) { return 0; }
