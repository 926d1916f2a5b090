#pragma once
// Denial-of-service accounting of client connections.

struct or_connection_t;

// A tracked connection stops counting toward its client address.
void dos_close_client_conn(const or_connection_t *or_conn);
