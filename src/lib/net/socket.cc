#include "lib/net/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/err/raw_assert.h"
#include "lib/fdio/fdio.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

int max_sockets = 1024;
// Guarded by socket_accounting_mutex().
int n_sockets_open = 0;

// Made on first use; the initialisation of a local static is safe against
// two threads reaching it together.
zub_mutex_t *socket_accounting_mutex()
{
  static zub_mutex_t *m = zub_mutex_new_nonrecursive();
  return m;
}

class AccountingLock {
 public:
  AccountingLock() { zub_mutex_acquire(socket_accounting_mutex()); }
  ~AccountingLock() { zub_mutex_release(socket_accounting_mutex()); }
  AccountingLock(const AccountingLock &) = delete;
  AccountingLock &operator=(const AccountingLock &) = delete;
};

// True when one more socket would pass the limit.
bool at_socket_limit()
{
  AccountingLock lock;
  return n_sockets_open >= max_sockets - 1;
}

// Sets close-on-exec and non-blocking as asked on a descriptor made without
// the atomic flags; on failure the descriptor is closed and errno kept.
int fix_up_flags(int s, int cloexec, int nonblock, log_domain_mask_t domain)
{
  if (cloexec && fcntl(s, F_SETFD, FD_CLOEXEC) < 0) {
    const int e = errno;
    log_warn(domain, "Couldn't set FD_CLOEXEC: %s", strerror(e));
    zub_close_socket_simple(s);
    errno = e;
    return -1;
  }
  if (nonblock && set_socket_nonblocking(s) < 0) {
    const int e = errno;
    zub_close_socket_simple(s);
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace

int network_init(void)
{
  return 0;
}

int get_max_sockets(void)
{
  return max_sockets;
}

void set_max_sockets(int n)
{
  max_sockets = n;
}

int get_n_open_sockets(void)
{
  AccountingLock lock;
  return n_sockets_open;
}

int zub_open_socket_with_extensions(int domain, int type, int protocol, int cloexec, int nonblock)
{
  if (at_socket_limit()) {
    errno = EMFILE;
    return -1;
  }
  const int ext = (cloexec ? SOCK_CLOEXEC : 0) | (nonblock ? SOCK_NONBLOCK : 0);
  int s = socket(domain, type | ext, protocol);
  if (s < 0 && errno == EINVAL && ext) {
    // A kernel that does not know the flags: set them afterwards.
    s = socket(domain, type, protocol);
    if (s < 0)
      return s;
    if (fix_up_flags(s, cloexec, nonblock, LD_FS) < 0)
      return -1;
  }
  if (s < 0)
    return s;
  zub_take_socket_ownership(s);
  return s;
}

int zub_open_socket(int domain, int type, int protocol)
{
  return zub_open_socket_with_extensions(domain, type, protocol, 1, 0);
}

int zub_open_socket_nonblocking(int domain, int type, int protocol)
{
  return zub_open_socket_with_extensions(domain, type, protocol, 1, 1);
}

int zub_accept_socket_with_extensions(int sockfd, struct sockaddr *addr, socklen_t *len,
                                      int cloexec, int nonblock)
{
  if (at_socket_limit()) {
    errno = EMFILE;
    return -1;
  }
  const int ext = (cloexec ? SOCK_CLOEXEC : 0) | (nonblock ? SOCK_NONBLOCK : 0);
  int s = accept4(sockfd, addr, len, ext);
  if (s < 0 && (errno == EINVAL || errno == ENOSYS)) {
    s = accept(sockfd, addr, len);
    if (s < 0)
      return s;
    if (fix_up_flags(s, cloexec, nonblock, LD_NET) < 0)
      return -1;
  }
  if (s < 0)
    return s;
  zub_take_socket_ownership(s);
  return s;
}

int zub_accept_socket(int sockfd, struct sockaddr *addr, socklen_t *len)
{
  return zub_accept_socket_with_extensions(sockfd, addr, len, 1, 0);
}

int zub_accept_socket_nonblocking(int sockfd, struct sockaddr *addr, socklen_t *len)
{
  return zub_accept_socket_with_extensions(sockfd, addr, len, 1, 1);
}

int zub_connect_socket(int sock, const struct sockaddr *address, socklen_t address_len)
{
  return connect(sock, address, address_len);
}

int zub_socketpair(int family, int type, int protocol, int fd[2])
{
  int r = socketpair(family, type | SOCK_CLOEXEC, protocol, fd);
  if (r < 0 && errno == EINVAL) {
    if (socketpair(family, type, protocol, fd) < 0)
      return -errno;
    if ((fd[0] >= 0 && fcntl(fd[0], F_SETFD, FD_CLOEXEC) < 0) ||
        (fd[1] >= 0 && fcntl(fd[1], F_SETFD, FD_CLOEXEC) < 0)) {
      const int e = errno;
      close(fd[0]);
      close(fd[1]);
      return -e;
    }
    r = 0;
  }
  if (r < 0)
    return -errno;
  AccountingLock lock;
  if (fd[0] >= 0)
    ++n_sockets_open;
  if (fd[1] >= 0)
    ++n_sockets_open;
  return 0;
}

int zub_close_socket_simple(int s)
{
  if (close(s) == 0)
    return 0;
  const int e = errno;
  log_info(LD_NET, "Close returned an error: %s", strerror(e));
  return e;
}

int zub_close_socket(int s)
{
  const int err = zub_close_socket_simple(s);
  AccountingLock lock;
  int r = 0;
  if (err == 0) {
    --n_sockets_open;
  } else {
    // A descriptor that was not open was never counted; after any other
    // failure it is gone all the same.
    if (err != EBADF)
      --n_sockets_open;
    r = -1;
  }
  zub_expect(n_sockets_open >= 0);
  return r;
}

void zub_take_socket_ownership(int s)
{
  (void)s;
  AccountingLock lock;
  ++n_sockets_open;
}

void zub_release_socket_ownership(int s)
{
  (void)s;
  AccountingLock lock;
  --n_sockets_open;
}

int set_socket_nonblocking(int s)
{
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) {
    const int e = errno;
    log_warn(LD_NET, "Couldn't get file status flags: %s", strerror(e));
    errno = e;
    return -1;
  }
  if (fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int e = errno;
    log_warn(LD_NET, "Couldn't set file status flags: %s", strerror(e));
    errno = e;
    return -1;
  }
  return 0;
}

int zub_getsockname(int sock, struct sockaddr *address, socklen_t *address_len)
{
  return getsockname(sock, address, address_len);
}

int zub_addr_from_getsockname(zub_addr_t *addr_out, int sock)
{
  alignas(struct sockaddr_storage) unsigned char storage[128];
  memset(storage, 0, sizeof(storage));
  socklen_t len = sizeof(storage);
  auto *sa = reinterpret_cast<struct sockaddr *>(storage);
  if (zub_getsockname(sock, sa, &len) < 0)
    return -1;
  return zub_addr_from_sockaddr(addr_out, sa, nullptr);
}

ssize_t read_all_from_socket(int fd, char *buf, size_t count)
{
  return zub_read_all_with(fd, buf, count,
                           [](int s, void *b, size_t n) { return recv(s, b, n, 0); });
}

ssize_t write_all_to_socket(int fd, const char *buf, size_t count)
{
  return zub_write_all_with(fd, buf, count,
                            [](int s, const void *b, size_t n) { return send(s, b, n, 0); });
}

int zub_gethostname(char *name, size_t namelen)
{
  return gethostname(name, namelen);
}
