#pragma once
// What the connection layer calls of the control protocol.

#include "feature/control/control_connection_st.h"

control_connection_t *TO_CONTROL_CONN(connection_t *c);
const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c);

// Clears the connection's event mask and recomputes the global one.
void connection_control_closed(control_connection_t *conn);
void control_update_global_event_mask(void);

// Control handlers; each returns 0, or a negative value after closing.
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
int connection_control_reached_eof(control_connection_t *conn);
