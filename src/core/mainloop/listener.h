#pragma once
// Listening sockets for the configured ports, and what they accept.

#include <sys/socket.h>

#include <cstdint>
#include <ctime>

struct connection_t;
struct or_options_t;
struct port_cfg_t;

// Opens one configured port; a port that must wait (NoListen, or a unix
// socket before the user switch) sets *defer_out and returns null.
connection_t *connection_listener_new_for_port(const port_cfg_t *port, int *defer_out,
                                               int *addr_in_use);
connection_t *connection_listener_new(const struct sockaddr *listensockaddr, socklen_t socklen,
                                      int type, const char *address, const port_cfg_t *port_cfg,
                                      int *addr_in_use);
// Accepts one connection of new_type. 0, or -1 when the listener failed.
int connection_handle_listener_read(connection_t *conn, int new_type);
int connection_init_accepted_conn(connection_t *conn, const connection_t *listener);
// A socket was closed: listeners paused for lack of descriptors try again
// on the next loop turn.
void listener_note_socket_closed(void);
// Frees the resume event; part of connection_free_all().
void listener_free_all(void);
void set_constrained_socket_buffers(int sock, int size);
// Whole cells and records leave once per loop turn already; holding a small
// write back until the last one is acknowledged only adds a round trip
// (and on loopback the peer's delayed acknowledgement) to every exchange.
void set_socket_nodelay(int sock);
// The port an open listener of `listener_type` and `family` bound (the
// real one for an automatic port), or 0 when none is open.
uint16_t router_get_active_listener_port_by_type_af(int listener_type, sa_family_t family);
// The type a listener of `type` accepts.
int listener_accepted_type(int type);
// The "retry_listeners" periodic event: reopens configured ports whose
// listener is gone. -1 with the network disabled, else 60 (seconds).
int retry_listeners_callback(time_t now, const or_options_t *options);
