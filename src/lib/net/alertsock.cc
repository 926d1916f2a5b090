#include "lib/net/alertsock.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/net/socket.h"

namespace {

// read() repeated while interrupted: the byte count or the negated errno.
int read_ni(int fd, void *buf, size_t n)
{
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r >= 0)
      return int(r);
    if (errno != EINTR)
      return -errno;
  }
}

// A wake-up that cannot be written because the channel is full is not lost:
// one is already pending.
int eventfd_alert(int fd)
{
  const uint64_t one = 1;
  for (;;) {
    if (write(fd, &one, sizeof(one)) >= 0)
      return 0;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

int eventfd_drain(int fd)
{
  uint64_t value;
  const int r = read_ni(fd, &value, sizeof(value));
  if (r < 0 && r != -EAGAIN)
    return r;
  return 0;
}

int pipe_alert(int fd)
{
  for (;;) {
    if (write(fd, "x", 1) >= 0)
      return 0;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN ? 0 : -errno;
  }
}

int pipe_drain(int fd)
{
  char buf[32];
  int r;
  while ((r = read_ni(fd, buf, sizeof(buf))) > 0) {
  }
  return (r == 0 || r == -EAGAIN) ? 0 : r;
}

int sock_alert(int fd)
{
  for (;;) {
    if (send(fd, "x", 1, 0) >= 0)
      return 0;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN ? 0 : -errno;
  }
}

int sock_drain(int fd)
{
  char buf[32];
  for (;;) {
    const ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r > 0)
      continue;
    if (r == 0)
      return 0;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN ? 0 : -errno;
  }
}

bool set_cloexec(int fd)
{
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void fill(alert_sockets_t *out, int rfd, int wfd, int (*alert)(int), int (*drain)(int))
{
  out->read_fd = rfd;
  out->write_fd = wfd;
  out->alert_fn = alert;
  out->drain_fn = drain;
}

}  // namespace

int alert_sockets_create(alert_sockets_t *socks_out, uint32_t flags)
{
  zub_require(socks_out);
  fill(socks_out, -1, -1, nullptr, nullptr);

  if (!(flags & ALERT_SKIP_EVENTFD2)) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
      fill(socks_out, fd, fd, eventfd_alert, eventfd_drain);
      return 0;
    }
  }
  if (!(flags & ALERT_SKIP_EVENTFD)) {
    const int fd = eventfd(0, 0);
    if (fd >= 0) {
      if (zub_bug_if(!set_cloexec(fd) || set_socket_nonblocking(fd) < 0)) {
        close(fd);
        return -1;
      }
      fill(socks_out, fd, fd, eventfd_alert, eventfd_drain);
      return 0;
    }
  }
  int fds[2];
  if (!(flags & ALERT_SKIP_PIPE2)) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      fill(socks_out, fds[0], fds[1], pipe_alert, pipe_drain);
      return 0;
    }
  }
  if (!(flags & ALERT_SKIP_PIPE)) {
    if (pipe(fds) == 0) {
      if (zub_bug_if(!set_cloexec(fds[0]) || !set_cloexec(fds[1]) ||
                     set_socket_nonblocking(fds[0]) < 0 || set_socket_nonblocking(fds[1]) < 0)) {
        close(fds[0]);
        close(fds[1]);
        return -1;
      }
      fill(socks_out, fds[0], fds[1], pipe_alert, pipe_drain);
      return 0;
    }
  }
  if (!(flags & ALERT_SKIP_SOCKETPAIR)) {
    if (zub_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      if (zub_bug_if(set_socket_nonblocking(fds[0]) < 0 || set_socket_nonblocking(fds[1]) < 0)) {
        zub_close_socket(fds[0]);
        zub_close_socket(fds[1]);
        return -1;
      }
      fill(socks_out, fds[0], fds[1], sock_alert, sock_drain);
      return 0;
    }
  }
  return -1;
}

void alert_sockets_close(alert_sockets_t *socks)
{
  zub_require(socks);
  if (socks->alert_fn == sock_alert) {
    if (socks->read_fd >= 0)
      zub_close_socket(socks->read_fd);
    if (socks->write_fd >= 0)
      zub_close_socket(socks->write_fd);
  } else {
    if (socks->read_fd >= 0)
      close(socks->read_fd);
    if (socks->write_fd >= 0 && socks->write_fd != socks->read_fd)
      close(socks->write_fd);
  }
  socks->read_fd = socks->write_fd = -1;
}
