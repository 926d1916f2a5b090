#pragma once
// Seams for tests of the worker pool.
#include "lib/evloop/workqueue.h"
#include "lib/log/hook.h"

// Test seams: unset, workers start through spawn_func.
struct workqueue_hooks_t {
  zub_hook<int(void (*fn)(void *), void *arg)> spawn;
};
workqueue_hooks_t *workqueue_hooks(void);
void workqueue_hooks_reset(void);
// Number of workers still running their loop.
int threadpool_n_live_threads_for_test(threadpool_t *tp);
// The reply queue's read descriptor.
int replyqueue_get_read_fd_for_test(replyqueue_t *rq);
