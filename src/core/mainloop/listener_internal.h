#pragma once
// Seams of the accept path for tests.
#include <sys/socket.h>

struct connection_t;

typedef int (*listener_accept_fn_t)(int sockfd, struct sockaddr *addr, socklen_t *len);
// Replaces the non-blocking accept call; null restores it.
void set_accept_fn_for_test(listener_accept_fn_t fn);
// Whether the listener waits for a descriptor before accepting again.
int listener_accept_is_paused(const connection_t *conn);
