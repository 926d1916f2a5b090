#pragma once
// What the controller's command targets share: a named check that stops
// the process, the start of a quiet daemon with its event base and event
// queue, and a controller whose replies are read off its output.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/thread/threads.h"
#include "../quiet_start.h"

inline void control_fuzz_check_at(bool ok, const char *target, const char *what)
{
  if (ok)
    return;
  fprintf(stderr, "%s: failed %s\n", target, what);
  abort();
}

// A quiet daemon's logging, threads, event base and main-loop events.
inline void control_fuzz_start_loop(void)
{
  init_logging(1);
  fuzz_quiet_start();
  zub_threads_init();
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  initialize_mainloop_events();
}

// A controller, unregistered, on a started daemon.
inline control_connection_t *control_fuzz_start(void)
{
  control_fuzz_start_loop();
  control_initialize_event_queue();
  return control_connection_new(AF_UNIX);
}

inline std::string control_fuzz_take_output(control_connection_t *conn)
{
  const size_t n = buf_datalen(conn->base_.outbuf);
  std::string got(n, '\0');
  buf_get_bytes(conn->base_.outbuf, got.data(), n);
  conn->base_.outbuf_flushlen = 0;
  return got;
}
