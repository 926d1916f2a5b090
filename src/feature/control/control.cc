#include "feature/control/control.h"

#include "core/mainloop/connection.h"
#include "lib/log/util_bug.h"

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
