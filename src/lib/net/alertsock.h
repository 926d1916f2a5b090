#pragma once
// A wake-up channel from any thread to the main thread's event loop: the
// loop watches read_fd, other threads poke write_fd. The cheapest mechanism
// the kernel offers is chosen, behind two function pointers.

#include <cstdint>

struct alert_sockets_t {
  int read_fd;   // watched by the event loop
  int write_fd;  // the same descriptor as read_fd for an event counter
  // Writes one wake-up: 0, or negative on failure. Any thread.
  int (*alert_fn)(int fd);
  // Empties read_fd: 0, or a negated error number. Main thread only.
  int (*drain_fn)(int fd);
};

// Each flag forbids one mechanism; they are tried in this order.
#define ALERT_SKIP_EVENTFD2 1u    // event counter made with its flags
#define ALERT_SKIP_EVENTFD 2u     // event counter fixed up afterwards
#define ALERT_SKIP_PIPE2 4u       // pipe made with its flags
#define ALERT_SKIP_PIPE 8u        // plain pipe fixed up afterwards
#define ALERT_SKIP_SOCKETPAIR 16u // local stream socket pair (counted)

// Returns 0 with *socks_out filled, or -1 when no allowed mechanism works.
[[nodiscard]] int alert_sockets_create(alert_sockets_t *socks_out, uint32_t flags);
// Closes the descriptors and sets both to -1.
void alert_sockets_close(alert_sockets_t *socks);
