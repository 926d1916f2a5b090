#pragma once
// Every network socket of the daemon is opened, accepted and closed here:
// descriptors are always close-on-exec (and non-blocking on request), and a
// process-wide count of owned sockets lets the daemon refuse new ones
// before the kernel's descriptor limit is reached.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

struct zub_addr_t;

// A socket is a plain descriptor; a negative value means none.
#define SOCKET_OK(s) ((s) >= 0)
#define ZUB_INVALID_SOCKET (-1)

// Nothing to start on this platform; returns 0.
int network_init(void);

// The socket limit: at most max - 1 sockets are owned at once.
int get_max_sockets(void);
void set_max_sockets(int n);
int get_n_open_sockets(void);

// New counted sockets, or -1 with errno set (EMFILE at the limit). The
// plain forms are close-on-exec and blocking, the _nonblocking forms
// close-on-exec and non-blocking.
[[nodiscard]] int zub_open_socket_with_extensions(int domain, int type, int protocol, int cloexec,
                                                  int nonblock);
[[nodiscard]] int zub_open_socket(int domain, int type, int protocol);
[[nodiscard]] int zub_open_socket_nonblocking(int domain, int type, int protocol);
[[nodiscard]] int zub_accept_socket_with_extensions(int sockfd, struct sockaddr *addr,
                                                    socklen_t *len, int cloexec, int nonblock);
[[nodiscard]] int zub_accept_socket(int sockfd, struct sockaddr *addr, socklen_t *len);
[[nodiscard]] int zub_accept_socket_nonblocking(int sockfd, struct sockaddr *addr, socklen_t *len);
// The system connect result; no accounting.
int zub_connect_socket(int sock, const struct sockaddr *address, socklen_t address_len);
// A counted close-on-exec pair. Returns 0, or the negated error number.
[[nodiscard]] int zub_socketpair(int family, int type, int protocol, int fd[2]);

// Closes without accounting: 0, or the (positive) error number of the close.
int zub_close_socket_simple(int s);
// Closes a counted socket: 0 or -1. The count drops unless the descriptor
// was not open (EBADF).
int zub_close_socket(int s);
// A socket made or inherited elsewhere now belongs to the daemon / is handed
// away without being closed here.
void zub_take_socket_ownership(int s);
void zub_release_socket_ownership(int s);

// Returns 0 or -1 (logged).
int set_socket_nonblocking(int s);

int zub_getsockname(int sock, struct sockaddr *address, socklen_t *address_len);
// The local address of sock: 0, or -1.
int zub_addr_from_getsockname(zub_addr_t *addr_out, int sock);

// Reads until count bytes or end of stream: the bytes read, or -1.
ssize_t read_all_from_socket(int fd, char *buf, size_t count);
// Writes all count bytes: count, or -1.
ssize_t write_all_to_socket(int fd, const char *buf, size_t count);

int zub_gethostname(char *name, size_t namelen);
