#pragma once
// The accept path as tests reach it; its seam is connection_hooks()->accept.
#include <sys/socket.h>

struct connection_t;

// Whether the listener waits for a descriptor before accepting again.
int listener_accept_is_paused(const connection_t *conn);
