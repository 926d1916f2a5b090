// Registering and removing a connection beside the bare work it cannot
// avoid: making and freeing its two events and one list append and removal.
#include <event2/event.h>

#include <vector>

#include "support/bench_ratio.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "lib/ctime/siphash_global.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Counts pairs: 2000 connections are made, but only the first of each pair is registered, so 1000
// are added to the list.
constexpr int kResident = 1000;

struct Fixture {
  std::vector<connection_t *> resident;
  // The hash key and the event base are set up before the first connection is added.
  Fixture()
  {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    for (int i = 0; i < kResident; ++i) {
      connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
      connection_t *b = connection_new(CONN_TYPE_DIR, AF_INET);
      connection_link_connections(a, b);
      connection_add(a);
      resident.push_back(a);
      resident.push_back(b);
    }
  }
};

// Built on the first call and shared by both benchmarks, so each measures against the same
// resident connections.
Fixture &fixture()
{
  static Fixture f;
  return f;
}

void noop_cb(evutil_socket_t, short, void *) {}

void BM_connection_add_remove(benchmark::State &state)
{
  fixture();
  connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_t *b = connection_new(CONN_TYPE_DIR, AF_INET);
  connection_link_connections(a, b);
  for (auto _ : state) {
    connection_add(a);
    connection_remove(a);
    // Puts the index back to its unregistered value before the same connection is added again.
    a->conn_array_index = -1;
  }
}

void BM_events_and_list_only(benchmark::State &state)
{
  fixture();
  struct event_base *base = zub_libevent_get_base();
  smartlist_t *list = get_connection_array();
  int dummy;
  for (auto _ : state) {
    // Created without a descriptor and never added to the loop, so noop_cb does not run.
    struct event *r = event_new(base, -1, EV_READ | EV_PERSIST, noop_cb, &dummy);
    struct event *w = event_new(base, -1, EV_WRITE | EV_PERSIST, noop_cb, &dummy);
    // The entry points at an int and not at a connection, so it must be gone before anything walks
    // the list. Taking it from the end means no resident entry has to move.
    smartlist_add(list, &dummy);
    event_del(r);
    event_del(w);
    event_free(r);
    event_free(w);
    smartlist_del(list, smartlist_len(list) - 1);
  }
}

BENCHMARK(BM_connection_add_remove);
BENCHMARK(BM_events_and_list_only);

}  // namespace

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_connection_add_remove", "BM_events_and_list_only"}});
}
