#pragma once
// A fixed pool of worker threads for expensive jobs, with three priority
// queues, and a reply queue through which every finished job comes back to
// the main thread (woken by an alert socket) in finishing order.

#include <cstdint>

typedef enum {
  WQ_PRI_HIGH = 0,
  WQ_PRI_MED = 1,
  WQ_PRI_LOW = 2,
} workqueue_priority_t;
#define WORKQUEUE_PRIORITY_FIRST WQ_PRI_HIGH
#define WORKQUEUE_PRIORITY_LAST WQ_PRI_LOW
#define WORKQUEUE_N_PRIORITIES 3

// Anything but WQ_RPL_REPLY ends the worker that returned it (after its
// reply, if any, has been queued).
typedef enum {
  WQ_RPL_REPLY = 0,
  WQ_RPL_ERROR = 1,
  WQ_RPL_SHUTDOWN = 2,
} workqueue_reply_t;

typedef struct threadpool_s threadpool_t;
typedef struct workqueue_entry_s workqueue_entry_t;
typedef struct replyqueue_s replyqueue_t;

typedef workqueue_reply_t (*workqueue_fn_t)(void *state, void *arg);
typedef void (*workqueue_reply_fn_t)(void *arg);

// Null when no alert mechanism allowed by `alertsocks_flags` works.
[[nodiscard]] replyqueue_t *replyqueue_new(uint32_t alertsocks_flags);
// Main thread: runs the reply functions of every finished job, in order.
void replyqueue_process(replyqueue_t *queue);

// Starts `n_threads` workers (at most 1024), each with a state made by
// new_thread_state_fn(arg). Null on failure. The pool lives until exit.
[[nodiscard]] threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                                           void *(*new_thread_state_fn)(void *),
                                           void (*free_thread_state_fn)(void *), void *arg);
replyqueue_t *threadpool_get_replyqueue(threadpool_t *tp);
// Watches the reply queue from the event loop; reply_cb runs after each batch.
int threadpool_register_reply_event(threadpool_t *tp, void (*reply_cb)(threadpool_t *));

workqueue_entry_t *threadpool_queue_work_priority(threadpool_t *pool, workqueue_priority_t prio,
                                                  workqueue_fn_t fn, workqueue_reply_fn_t reply_fn,
                                                  void *arg);
workqueue_entry_t *threadpool_queue_work(threadpool_t *pool, workqueue_fn_t fn,
                                         workqueue_reply_fn_t reply_fn, void *arg);
// The job's arg when it was still waiting (it will never run), else null
// (it runs or ran, and its reply still arrives).
void *workqueue_entry_cancel(workqueue_entry_t *ent);

// Every worker applies update_fn(state, its argument) before its next job.
// Arguments are dup_fn(arg) per worker, or arg itself; free_fn releases those
// that no worker took. Returns 0.
int threadpool_queue_update(threadpool_t *pool, void *(*dup_fn)(void *),
                            workqueue_reply_t (*update_fn)(void *, void *),
                            void (*free_fn)(void *), void *arg);
