#pragma once
// What the connection layer calls of the control protocol.

#include "feature/control/control_connection_st.h"
#include "lib/log/util_bug.h"

inline control_connection_t *TO_CONTROL_CONN(connection_t *c)
{
  zub_require(c->magic == CONTROL_CONNECTION_MAGIC);
  return reinterpret_cast<control_connection_t *>(c);
}
inline const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c)
{
  return TO_CONTROL_CONN(const_cast<connection_t *>(c));
}

// Clears the connection's event mask and recomputes the global one.
void connection_control_closed(control_connection_t *conn);
void control_update_global_event_mask(void);

// Control handlers; each returns 0, or a negative value after closing.
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
int connection_control_reached_eof(control_connection_t *conn);
