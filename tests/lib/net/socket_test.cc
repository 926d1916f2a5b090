#include "lib/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/alertsock.h"
#include "lib/net/net_test_util.h"


namespace {

bool is_cloexec(int fd)
{
  const int f = fcntl(fd, F_GETFD);
  return f >= 0 && (f & FD_CLOEXEC);
}

bool is_nonblocking(int fd)
{
  const int f = fcntl(fd, F_GETFL);
  return f >= 0 && (f & O_NONBLOCK);
}

bool is_open(int fd)
{
  return fcntl(fd, F_GETFD) >= 0;
}

bool readable(int fd)
{
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A counted listener on 127.0.0.1 at a port the kernel picks.
int listen_loopback(struct sockaddr_in *where)
{
  const int l = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(l, 0);
  memset(where, 0, sizeof(*where));
  where->sin_family = AF_INET;
  where->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(where), sizeof(*where)), 0);
  EXPECT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof(*where);
  EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(where), &len), 0);
  return l;
}

// Restores the socket limit when a test ends.
class SocketTest : public testing::Test {
 protected:
  void TearDown() override { set_max_sockets(saved_max_); }
  int saved_max_ = get_max_sockets();
};

}  // namespace

TEST_F(SocketTest, OpenAndAcceptSetTheAskedFlags)
{
  const int base = get_n_open_sockets();
  const int blocking = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  const int nonblocking = zub_open_socket_nonblocking(AF_INET6, SOCK_DGRAM, 0);
  const int plain = zub_open_socket_with_extensions(AF_INET, SOCK_DGRAM, 0, 0, 0);
  ASSERT_GE(blocking, 0);
  ASSERT_GE(nonblocking, 0);
  ASSERT_GE(plain, 0);
  EXPECT_TRUE(is_cloexec(blocking));
  EXPECT_FALSE(is_nonblocking(blocking));
  EXPECT_TRUE(is_cloexec(nonblocking));
  EXPECT_TRUE(is_nonblocking(nonblocking));
  EXPECT_FALSE(is_cloexec(plain));
  EXPECT_FALSE(is_nonblocking(plain));
  EXPECT_EQ(get_n_open_sockets(), base + 3);

  struct sockaddr_in where;
  const int l = listen_loopback(&where);
  const int c1 = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  const int c2 = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(zub_connect_socket(c1, reinterpret_cast<sockaddr *>(&where), sizeof(where)), 0);
  ASSERT_EQ(zub_connect_socket(c2, reinterpret_cast<sockaddr *>(&where), sizeof(where)), 0);
  struct sockaddr_storage peer;
  socklen_t plen = sizeof(peer);
  const int a1 = zub_accept_socket(l, reinterpret_cast<sockaddr *>(&peer), &plen);
  plen = sizeof(peer);
  const int a2 = zub_accept_socket_nonblocking(l, reinterpret_cast<sockaddr *>(&peer), &plen);
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  EXPECT_TRUE(is_cloexec(a1));
  EXPECT_FALSE(is_nonblocking(a1));
  EXPECT_TRUE(is_cloexec(a2));
  EXPECT_TRUE(is_nonblocking(a2));
  EXPECT_EQ(get_n_open_sockets(), base + 8);

  zub_addr_t local;
  ASSERT_EQ(zub_addr_from_getsockname(&local, a1), 0);
  EXPECT_EQ(net_test::str(local), "127.0.0.1");
  EXPECT_EQ(zub_addr_from_getsockname(&local, -1), -1);

  for (int s : {blocking, nonblocking, plain, l, c1, c2, a1, a2})
    EXPECT_EQ(zub_close_socket(s), 0);
  EXPECT_EQ(get_n_open_sockets(), base);
}

TEST_F(SocketTest, LimitRefusesWithEmfile)
{
  // With the limit 10 and 9 sockets owned, the next is refused; with 8 it
  // is the last one allowed.
  const int base = get_n_open_sockets();
  set_max_sockets(base + 10);
  for (int i = 0; i < 8; ++i)
    zub_take_socket_ownership(-1);
  const int s = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(get_n_open_sockets(), base + 9);
  errno = 0;
  EXPECT_EQ(zub_open_socket_nonblocking(AF_INET, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EMFILE);
  int pair[2];
  EXPECT_EQ(get_n_open_sockets(), base + 9);

  set_max_sockets(base + 20);
  struct sockaddr_in where;
  const int l = listen_loopback(&where);
  const int c = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(zub_connect_socket(c, reinterpret_cast<sockaddr *>(&where), sizeof(where)), 0);
  set_max_sockets(get_n_open_sockets() + 1);
  errno = 0;
  EXPECT_EQ(zub_accept_socket(l, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EMFILE);
  set_max_sockets(get_n_open_sockets() + 2);
  const int a = zub_accept_socket(l, nullptr, nullptr);
  EXPECT_GE(a, 0);

  for (int x : {s, l, c, a})
    EXPECT_EQ(zub_close_socket(x), 0);
  for (int i = 0; i < 8; ++i)
    zub_release_socket_ownership(-1);
  EXPECT_EQ(get_n_open_sockets(), base);

  // The pair is not subject to the limit check, but is counted.
  ASSERT_EQ(zub_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(get_n_open_sockets(), base + 2);
  EXPECT_TRUE(is_cloexec(pair[0]));
  EXPECT_TRUE(is_cloexec(pair[1]));
  EXPECT_EQ(zub_close_socket(pair[0]), 0);
  EXPECT_EQ(zub_close_socket(pair[1]), 0);
  EXPECT_EQ(get_n_open_sockets(), base);
  EXPECT_EQ(zub_socketpair(AF_INET, SOCK_STREAM, 0, pair), -EOPNOTSUPP);
  EXPECT_EQ(get_n_open_sockets(), base);
}

TEST_F(SocketTest, ClosingTwiceLeavesTheCount)
{
  const int base = get_n_open_sockets();
  LogCapture log;
  const int s = zub_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(zub_close_socket(s), 0);
  EXPECT_EQ(get_n_open_sockets(), base);
  EXPECT_EQ(zub_close_socket(s), -1);
  EXPECT_EQ(get_n_open_sockets(), base);
  ASSERT_EQ(log.count("Close returned an error: Bad file descriptor"), 1) << net_test::text(log);
  for (const auto &m : log.messages()) {
    if (m.msg.find("Close returned an error") != std::string::npos) {
      EXPECT_EQ(m.severity, LOG_INFO);
      EXPECT_TRUE(m.domain & LD_NET);
    }
  }
  EXPECT_EQ(zub_close_socket_simple(s), EBADF);
}

TEST_F(SocketTest, WholeTransfers)
{
  int pair[2];
  ASSERT_EQ(zub_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(write_all_to_socket(pair[1], "hello", 5), 5);
  EXPECT_EQ(zub_close_socket(pair[1]), 0);
  char buf[10];
  EXPECT_EQ(read_all_from_socket(pair[0], buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(read_all_from_socket(pair[0], buf, sizeof(buf)), 0);
  errno = 0;
  EXPECT_EQ(read_all_from_socket(pair[0], buf, SIZE_T_CEILING + 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zub_close_socket(pair[0]), 0);
  EXPECT_EQ(read_all_from_socket(pair[0], buf, sizeof(buf)), -1);
  EXPECT_EQ(write_all_to_socket(pair[0], "x", 1), -1);

  // A transfer larger than the socket buffers, written from a child.
  ASSERT_EQ(zub_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = char(i * 7);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pair[0]);
    _exit(write_all_to_socket(pair[1], big.data(), big.size()) == ssize_t(big.size()) ? 0 : 1);
  }
  close(pair[1]);
  std::string got(big.size() + 10, '\0');
  EXPECT_EQ(read_all_from_socket(pair[0], got.data(), got.size()), ssize_t(big.size()));
  got.resize(big.size());
  EXPECT_TRUE(got == big);
  close(pair[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  zub_release_socket_ownership(pair[0]);
  zub_release_socket_ownership(pair[1]);

  EXPECT_DEATH((void)write_all_to_socket(0, "", size_t(SSIZE_MAX)), "count < SSIZE_MAX");
  char host[256];
  EXPECT_EQ(zub_gethostname(host, sizeof(host)), 0);
  EXPECT_EQ(network_init(), 0);
}

TEST_F(SocketTest, SetNonblockingReportsFailure)
{
  EXPECT_EQ(set_socket_nonblocking(-1), -1);
}

TEST(AlertSockets, EachFlavourWakesTheReader)
{
  struct {
    uint32_t flags;
    bool same_fd;
    int counted;
  } cases[] = {
      {0, true, 0},                                                      // eventfd with flags
      {ALERT_SKIP_EVENTFD2, true, 0},                                    // eventfd fixed up
      {ALERT_SKIP_EVENTFD2 | ALERT_SKIP_EVENTFD, false, 0},              // pipe2
      {ALERT_SKIP_EVENTFD2 | ALERT_SKIP_EVENTFD | ALERT_SKIP_PIPE2, false, 0},  // pipe
      {ALERT_SKIP_EVENTFD2 | ALERT_SKIP_EVENTFD | ALERT_SKIP_PIPE2 | ALERT_SKIP_PIPE, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    const int base = get_n_open_sockets();
    alert_sockets_t as;
    ASSERT_EQ(alert_sockets_create(&as, c.flags), 0);
    EXPECT_EQ(as.read_fd == as.write_fd, c.same_fd);
    EXPECT_EQ(get_n_open_sockets(), base + c.counted);
    for (int fd : {as.read_fd, as.write_fd}) {
      EXPECT_TRUE(is_cloexec(fd));
      EXPECT_TRUE(is_nonblocking(fd));
    }
    EXPECT_FALSE(readable(as.read_fd));
    EXPECT_EQ(as.drain_fn(as.read_fd), 0);  // draining nothing is fine
    EXPECT_EQ(as.alert_fn(as.write_fd), 0);
    EXPECT_TRUE(readable(as.read_fd));
    EXPECT_EQ(as.drain_fn(as.read_fd), 0);
    EXPECT_FALSE(readable(as.read_fd));
    // Many wake-ups before one drain cost one wake-up.
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(as.alert_fn(as.write_fd), 0);
    EXPECT_TRUE(readable(as.read_fd));
    EXPECT_EQ(as.drain_fn(as.read_fd), 0);
    EXPECT_FALSE(readable(as.read_fd));
    EXPECT_EQ(as.drain_fn(as.read_fd), 0);

    const int rfd = as.read_fd, wfd = as.write_fd;
    alert_sockets_close(&as);
    EXPECT_EQ(as.read_fd, -1);
    EXPECT_EQ(as.write_fd, -1);
    EXPECT_FALSE(is_open(rfd));
    EXPECT_FALSE(is_open(wfd));
    EXPECT_EQ(get_n_open_sockets(), base);
    alert_sockets_close(&as);  // a second close touches nothing
    EXPECT_EQ(get_n_open_sockets(), base);
  }
}

TEST(AlertSockets, FullChannelStillCountsAsAlerted)
{
  alert_sockets_t as;
  ASSERT_EQ(alert_sockets_create(&as, ALERT_SKIP_EVENTFD2 | ALERT_SKIP_EVENTFD), 0);
  // Fill the pipe until it refuses; alerting again is still success.
  char junk[4096];
  memset(junk, 'x', sizeof(junk));
  while (write(as.write_fd, junk, sizeof(junk)) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(as.alert_fn(as.write_fd), 0);
  EXPECT_EQ(as.drain_fn(as.read_fd), 0);
  EXPECT_FALSE(readable(as.read_fd));
  alert_sockets_close(&as);
}

TEST(AlertSockets, NoAllowedMechanismFails)
{
  const int base = get_n_open_sockets();
  alert_sockets_t as;
  EXPECT_EQ(alert_sockets_create(&as, ALERT_SKIP_EVENTFD2 | ALERT_SKIP_EVENTFD | ALERT_SKIP_PIPE2 |
                                          ALERT_SKIP_PIPE | ALERT_SKIP_SOCKETPAIR),
            -1);
  EXPECT_EQ(as.read_fd, -1);
  EXPECT_EQ(as.write_fd, -1);
  EXPECT_EQ(get_n_open_sockets(), base);
}
