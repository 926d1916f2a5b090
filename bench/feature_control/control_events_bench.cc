// Queueing events and flushing them to four subscribed controllers, beside
// the least that delivery must do: appending the same texts to the four
// output buffers. Both sides empty the buffers after each round.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/bench_ratio.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control.h"
#include "feature/control/control_events.h"
#include "lib/buf/buffers.h"
#include "lib/ctime/siphash_global.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/net/socket.h"
#include "lib/thread/threads.h"

namespace {

constexpr int kControllers = 4;
constexpr int kEvents = 16;

// Builds the controllers and event texts that both benchmarks share, so the two sides append the
// same bytes to the same buffers.
struct Fixture {
  std::vector<control_connection_t *> controllers;
  std::vector<std::string> events;
  Fixture()
  {
    init_logging(1);
    log_global_min_severity_ = LOG_ERR;
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    zub_threads_init();
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    initialize_mainloop_events();
    // Comes after libevent and the main loop's events are set up, since delivery is driven from
    // there.
    control_initialize_event_queue();
    for (int i = 0; i < kControllers; ++i) {
      int fds[2];
      // fds[0] becomes the controller's connection. fds[1] stays open as its peer and is not read
      // from: the benchmarks empty the output in memory, so they don't depend on bytes crossing
      // the socket.
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      control_connection_t *c = control_connection_new(AF_UNIX);
      c->base_.s = fds[0];
      c->base_.address = zub_strdup("bench");
      connection_add(&c->base_);
      (void)connection_init_accepted_conn(&c->base_, nullptr);
      // Set by hand in place of a login and a subscription command. It follows the accept step so
      // that this state is the one that stands.
      c->base_.state = CONTROL_CONN_STATE_OPEN;
      c->event_mask = EVENT_MASK_(EVENT_CIRCUIT_STATUS) | EVENT_MASK_(EVENT_STREAM_STATUS);
      controllers.push_back(c);
    }
    // Must follow the loop above: the global mask sums up what the controllers subscribed to, and
    // an event outside it has no listener.
    control_update_global_event_mask();
    for (int i = 0; i < kEvents; ++i)
      events.push_back("650 CIRC " + std::to_string(1000 + i) +
                       " BUILT $0123456789ABCDEF0123456789ABCDEF01234567~relay PURPOSE=GENERAL\r\n");
  }
  // The buffer and its flush length are reset together; a length left over would promise bytes
  // that the buffer no longer holds. Without this, output would pile up from round to round.
  void empty_outputs()
  {
    for (control_connection_t *c : controllers) {
      buf_clear(c->base_.outbuf);
      c->base_.outbuf_flushlen = 0;
    }
  }
};

Fixture &fixture()
{
  static Fixture f;
  return f;
}

// A round queues 16 events and then delivers them in one flush, giving 64 appends over four
// controllers.
void BM_queue_and_flush(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state) {
    for (const std::string &e : f.events)
      send_control_event_string(EVENT_CIRCUIT_STATUS, e.c_str());
    queued_events_flush_all(0);
    f.empty_outputs();
  }
}

// The same 64 appends and the same emptying as a round of BM_queue_and_flush, without the queue,
// the mask checks or the choice of receivers.
void BM_buf_add_only(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state) {
    for (const std::string &e : f.events)
      for (control_connection_t *c : f.controllers)
        buf_add(c->base_.outbuf, e.data(), e.size());
    f.empty_outputs();
  }
}

BENCHMARK(BM_queue_and_flush);
BENCHMARK(BM_buf_add_only);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv, {{"BM_queue_and_flush", "BM_buf_add_only"}});
}
