#include "feature/control/control.h"

#include "core/mainloop/connection.h"
#include "lib/log/util_bug.h"

control_connection_t *TO_CONTROL_CONN(connection_t *c)
{
  zub_require(c->magic == CONTROL_CONNECTION_MAGIC);
  return reinterpret_cast<control_connection_t *>(c);
}

const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c)
{
  return TO_CONTROL_CONN(const_cast<connection_t *>(c));
}

void connection_control_closed(control_connection_t *conn)
{
  conn->event_mask = 0;
  control_update_global_event_mask();
}

void control_update_global_event_mask(void) {}

// Until the control protocol exists nothing reads a command: input waits,
// bounded by the longest command a controller may send (1 MiB).
int connection_control_process_inbuf(control_connection_t *conn)
{
  constexpr size_t LARGEST_CONTROL_COMMAND = 1048576;
  return connection_close_if_input_exceeds(&conn->base_, LARGEST_CONTROL_COMMAND);
}
int connection_control_finished_flushing(control_connection_t *) { return 0; }
int connection_control_reached_eof(control_connection_t *conn)
{
  return connection_close_at_eof(&conn->base_);
}
