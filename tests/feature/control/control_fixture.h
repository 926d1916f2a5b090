#pragma once
// Controllers on the real event base: each on one end of a socket pair,
// registered like an accepted one; input is either written to the peer or
// put straight into the connection's buffer, and replies read back from
// its output before the loop sends them.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_timer.h"
#include "feature/control/control.h"
#include "feature/control/control_event_queue.h"
#include "feature/control/control_events.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
#include "lib/thread/threads.h"
#include "support/hooks.h"
#include "support/options.h"

struct ControlTest : testing::Test {
  ScopedOptions options_;
  HookRestore<control_hooks_t> control_hooks_{control_hooks()};
  std::vector<int> peers_;

  void SetUp() override
  {
    zub_threads_init();
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    options_.use("");
    control_initialize_event_queue();
  }
  void TearDown() override
  {
    connection_free_all();
    control_free_all();
    mainloop_timer_free_all();
    zub_mainloop_free_all();
    zub_libevent_free_all();
    for (int fd : peers_)
      close(fd);
  }

  // One pass of the loop that never waits.
  void run_once() { event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK); }
  template <class Pred>
  bool run_until(Pred done, int max_passes = 2000)
  {
    for (int i = 0; i < max_passes && !done(); ++i)
      run_once();
    return done();
  }

  // A controller in `state`; its peer end in *peer when asked for.
  control_connection_t *add_controller(int state = CONTROL_CONN_STATE_NEEDAUTH,
                                       int *peer = nullptr)
  {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(set_socket_nonblocking(fds[0]), 0);
    EXPECT_EQ(set_socket_nonblocking(fds[1]), 0);
    control_connection_t *conn = control_connection_new(AF_UNIX);
    conn->base_.s = fds[0];
    zub_take_socket_ownership(fds[0]);
    conn->base_.address = zub_strdup("test");
    conn->base_.port = 1;
    connection_add(&conn->base_);
    EXPECT_EQ(connection_init_accepted_conn(&conn->base_, nullptr), 0);
    conn->base_.state = uint8_t(state);
    peers_.push_back(fds[1]);
    if (peer)
      *peer = fds[1];
    return conn;
  }

  // Everything queued on the controller's output, taken off it.
  static std::string take_output(control_connection_t *conn)
  {
    std::string out(buf_datalen(conn->base_.outbuf), '\0');
    buf_get_bytes(conn->base_.outbuf, out.data(), out.size());
    conn->base_.outbuf_flushlen = 0;
    return out;
  }

  // Puts `input` in the controller's input, runs the reader and returns
  // what it answered.
  static std::string feed(control_connection_t *conn, const std::string &input,
                          int *result = nullptr)
  {
    buf_add(conn->base_.inbuf, input.data(), input.size());
    const int r = connection_control_process_inbuf(conn);
    if (result)
      *result = r;
    return take_output(conn);
  }

  // What arrived at the peer end so far.
  static std::string read_peer(int fd)
  {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0)
        return got;
      got.append(buf, size_t(n));
    }
  }
};
