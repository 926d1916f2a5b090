#pragma once
// The bucket module's state, for tests and for teardown.

#include <cstdint>
#include <ctime>

#include "lib/evloop/token_bucket.h"

struct mainloop_event_t;

extern token_bucket_rw_t global_bucket;
extern token_bucket_rw_t global_relayed_bucket;
extern uint32_t last_refilled_global_buckets_ts;
extern time_t write_buckets_last_empty_at;
extern time_t last_recorded_accounting_at;
extern int reenable_blocked_connections_is_scheduled;

void reenable_blocked_connections_cb(mainloop_event_t *ev, void *arg);
// Frees the re-enable event and forgets the schedule, the delay and the last
// accounting time.
void connection_bucket_free_all(void);
