#pragma once
// Seams for tests of the registry: the handlers that the read and write
// callbacks run (null restores connection_handle_read and
// connection_handle_write).

struct connection_t;

typedef int (*connection_read_handler_t)(connection_t *conn);
typedef int (*connection_write_handler_t)(connection_t *conn, int force);
void mainloop_set_handlers_for_testing(connection_read_handler_t read_handler,
                                       connection_write_handler_t write_handler);
int connection_is_on_active_linked_list(const connection_t *conn);
