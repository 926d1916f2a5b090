#pragma once
// Seams for tests of the worker pool.
#include "lib/evloop/workqueue.h"

// Replaces the thread starter (spawn_func's shape); null restores it.
void threadpool_set_spawn_fn_for_test(int (*fn)(void (*)(void *), void *));
// Number of workers still running their loop.
int threadpool_n_live_threads_for_test(threadpool_t *tp);
// The reply queue's read descriptor.
int replyqueue_get_read_fd_for_test(replyqueue_t *rq);
