#pragma once
// The registry as tests reach it; the handlers that the read and write
// callbacks run are connection_hooks()->handle_read and handle_write.

struct connection_t;

int connection_is_on_active_linked_list(const connection_t *conn);
