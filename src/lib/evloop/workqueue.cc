#include "lib/evloop/workqueue.h"

#include <event2/event.h>

#include <cstring>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/workqueue_internal.h"
#include "lib/intmath/weakrng.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/alertsock.h"
#include "lib/thread/threads.h"

namespace {

constexpr int MAX_THREADS = 1024;
constexpr int32_t CHANCE_EVEN = 37;
constexpr int32_t CHANCE_ODD = INT32_MAX;

// An intrusive FIFO of entries. It points into itself: set it up in place
// with queue_init, never by copying.
struct entry_queue {
  workqueue_entry_t *head;
  workqueue_entry_t **tailp;
};

void queue_init(entry_queue *q)
{
  q->head = nullptr;
  q->tailp = &q->head;
}

int (*spawn_fn)(void (*)(void *), void *) = spawn_func;

}  // namespace

struct workqueue_entry_s {
  workqueue_entry_t *next_work;
  workqueue_entry_t **prev_work;  // for unlinking on cancel
  threadpool_t *on_pool;
  uint8_t pending;
  uint8_t priority;
  workqueue_fn_t fn;
  workqueue_reply_fn_t reply_fn;
  void *arg;
};

namespace {

void queue_append(entry_queue *q, workqueue_entry_t *ent)
{
  ent->next_work = nullptr;
  ent->prev_work = q->tailp;
  *q->tailp = ent;
  q->tailp = &ent->next_work;
}

void queue_unlink(entry_queue *q, workqueue_entry_t *ent)
{
  *ent->prev_work = ent->next_work;
  if (ent->next_work)
    ent->next_work->prev_work = ent->prev_work;
  else
    q->tailp = ent->prev_work;
  ent->next_work = nullptr;
  ent->prev_work = nullptr;
}

workqueue_entry_t *queue_pop(entry_queue *q)
{
  workqueue_entry_t *ent = q->head;
  if (ent)
    queue_unlink(q, ent);
  return ent;
}

}  // namespace

struct replyqueue_s {
  zub_mutex_t lock;  // guards answers
  entry_queue answers;
  alert_sockets_t alert;
};

struct workerthread_s;

struct threadpool_s {
  struct workerthread_s **threads;
  zub_cond_t condition;
  entry_queue work[WORKQUEUE_N_PRIORITIES];
  zub_weak_rng_t weak_rng;
  unsigned generation;
  workqueue_reply_t (*update_fn)(void *, void *);
  void (*free_update_arg_fn)(void *);
  void **update_args;
  struct event *reply_event;
  void (*reply_cb)(threadpool_t *);
  int n_threads;
  // Workers still in their loop. A pool whose creation failed is freed by
  // the last of them to leave, never under a worker's feet.
  int n_live;
  bool abandoned;
  zub_mutex_t lock;  // guards everything above except reply_event/reply_cb
  replyqueue_t *reply_queue;
  void *(*new_thread_state_fn)(void *);
  void (*free_thread_state_fn)(void *);
  void *new_thread_state_arg;
};

struct workerthread_s {
  int index;
  threadpool_t *in_pool;
  void *state;
  replyqueue_t *reply_queue;
  unsigned generation;
  int32_t lower_priority_chance;
};
typedef struct workerthread_s workerthread_t;

namespace {

void threadpool_destroy(threadpool_t *pool)
{
  zub_cond_uninit(&pool->condition);
  zub_mutex_uninit(&pool->lock);
  zub_free_(pool->threads);
  zub_free_(pool->update_args);
  zub_free_(pool);
}

bool worker_has_work(const threadpool_t *pool)
{
  for (const auto &q : pool->work)
    if (q.head)
      return true;
  return false;
}

// Pool lock held. Usually the most urgent non-empty queue; with a one-in-N
// chance per queue, a lower one, so low priorities are never starved.
workqueue_entry_t *worker_thread_take_work(workerthread_t *thread)
{
  threadpool_t *pool = thread->in_pool;
  entry_queue *chosen = nullptr;
  for (auto &q : pool->work) {
    if (!q.head)
      continue;
    chosen = &q;
    if (zub_weak_random_range(&pool->weak_rng, thread->lower_priority_chance) != 0)
      break;
  }
  if (!chosen)
    return nullptr;
  workqueue_entry_t *work = queue_pop(chosen);
  work->pending = 0;
  return work;
}

void reply_queue_add(replyqueue_t *rq, workqueue_entry_t *work)
{
  zub_mutex_acquire(&rq->lock);
  const bool was_empty = rq->answers.head == nullptr;
  queue_append(&rq->answers, work);
  zub_mutex_release(&rq->lock);
  // One wake-up per batch: only the first answer alerts the main thread.
  if (was_empty) {
    if (rq->alert.alert_fn(rq->alert.write_fd) < 0)
      log_warn(LD_GENERAL, "Failed to alert the main thread of a finished job.");
  }
}

// Pool lock held on entry; released on return.
workqueue_reply_t worker_apply_update(workerthread_t *thread)
{
  threadpool_t *pool = thread->in_pool;
  void *arg = pool->update_args[thread->index];
  pool->update_args[thread->index] = nullptr;
  auto update_fn = pool->update_fn;
  thread->generation = pool->generation;
  zub_mutex_release(&pool->lock);
  return update_fn(thread->state, arg);
}

void worker_thread_main(void *thread_)
{
  auto *thread = static_cast<workerthread_t *>(thread_);
  threadpool_t *pool = thread->in_pool;
  zub_mutex_acquire(&pool->lock);
  for (;;) {
    if (pool->abandoned)
      break;
    if (thread->generation != pool->generation) {
      if (worker_apply_update(thread) != WQ_RPL_REPLY) {
        zub_mutex_acquire(&pool->lock);
        break;
      }
      zub_mutex_acquire(&pool->lock);
      continue;
    }
    if (!worker_has_work(pool)) {
      if (zub_cond_wait(&pool->condition, &pool->lock, nullptr) < 0)
        log_warn(LD_GENERAL, "Fail zub_cond_wait.");
      continue;
    }
    workqueue_entry_t *work = worker_thread_take_work(thread);
    if (zub_bug_if(work == NULL)) {
      (void)zub_cond_wait(&pool->condition, &pool->lock, nullptr);
      continue;
    }
    zub_mutex_release(&pool->lock);
    const workqueue_reply_t result = work->fn(thread->state, work->arg);
    reply_queue_add(thread->reply_queue, work);
    zub_mutex_acquire(&pool->lock);
    if (result != WQ_RPL_REPLY)
      break;
  }
  // Pool lock held. Once it is released, only the last worker out may touch
  // an abandoned pool: the others may find it already freed.
  const bool abandoned = pool->abandoned;
  const bool last = --pool->n_live == 0;
  void (*const free_state_fn)(void *) = pool->free_thread_state_fn;
  zub_mutex_release(&pool->lock);
  if (abandoned) {
    if (free_state_fn)
      free_state_fn(thread->state);
    zub_free_(thread);
    if (last)
      threadpool_destroy(pool);
  }
}

// Pool lock held. Starts workers until n_threads reach `n`; -1 on failure.
int threadpool_start_threads(threadpool_t *pool, int n)
{
  pool->threads = static_cast<workerthread_t **>(
      zub_reallocarray_(pool->threads, size_t(n), sizeof(workerthread_t *)));
  pool->update_args =
      static_cast<void **>(zub_reallocarray_(pool->update_args, size_t(n), sizeof(void *)));
  while (pool->n_threads < n) {
    void *state = pool->new_thread_state_fn(pool->new_thread_state_arg);
    auto *thr = zub_new_zero<workerthread_t>();
    thr->in_pool = pool;
    thr->state = state;
    thr->reply_queue = pool->reply_queue;
    thr->generation = pool->generation;
    thr->index = pool->n_threads;
    thr->lower_priority_chance = (pool->n_threads % 2) ? CHANCE_ODD : CHANCE_EVEN;
    pool->update_args[pool->n_threads] = nullptr;
    if (spawn_fn(worker_thread_main, thr) < 0) {
      zub_unreachable();
      log_err(LD_GENERAL, "Can't launch worker thread.");
      if (pool->free_thread_state_fn)
        pool->free_thread_state_fn(state);
      zub_free_(thr);
      return -1;
    }
    pool->threads[pool->n_threads++] = thr;
    ++pool->n_live;
  }
  return 0;
}

}  // namespace

threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                             void *(*new_thread_state_fn)(void *),
                             void (*free_thread_state_fn)(void *), void *arg)
{
  auto *pool = zub_new_zero<threadpool_t>();
  zub_mutex_init_nonrecursive(&pool->lock);
  zub_require(zub_cond_init(&pool->condition) == 0);
  for (auto &q : pool->work)
    queue_init(&q);
  crypto_seed_weak_rng(&pool->weak_rng);
  pool->reply_queue = replyqueue;
  pool->new_thread_state_fn = new_thread_state_fn;
  pool->free_thread_state_fn = free_thread_state_fn;
  pool->new_thread_state_arg = arg;

  if (zub_bug_if(n_threads < 0)) {
    threadpool_destroy(pool);
    return nullptr;
  }
  if (n_threads > MAX_THREADS)
    n_threads = MAX_THREADS;

  zub_mutex_acquire(&pool->lock);
  if (threadpool_start_threads(pool, n_threads) < 0) {
    zub_unreachable();
    // The workers already started may be waiting on this pool: they leave
    // and the last one frees it.
    pool->abandoned = true;
    const bool none_left = pool->n_live == 0;
    zub_cond_signal_all(&pool->condition);
    zub_mutex_release(&pool->lock);
    if (none_left)
      threadpool_destroy(pool);
    return nullptr;
  }
  zub_mutex_release(&pool->lock);
  return pool;
}

replyqueue_t *threadpool_get_replyqueue(threadpool_t *tp)
{
  return tp->reply_queue;
}

workqueue_entry_t *threadpool_queue_work_priority(threadpool_t *pool, workqueue_priority_t prio,
                                                  workqueue_fn_t fn, workqueue_reply_fn_t reply_fn,
                                                  void *arg)
{
  zub_require(((int)prio) >= WORKQUEUE_PRIORITY_FIRST && ((int)prio) <= WORKQUEUE_PRIORITY_LAST);
  auto *ent = zub_new_zero<workqueue_entry_t>();
  ent->fn = fn;
  ent->reply_fn = reply_fn;
  ent->arg = arg;
  ent->priority = uint8_t(prio);
  ent->on_pool = pool;
  zub_mutex_acquire(&pool->lock);
  ent->pending = 1;
  queue_append(&pool->work[prio], ent);
  zub_cond_signal_one(&pool->condition);
  zub_mutex_release(&pool->lock);
  return ent;
}

workqueue_entry_t *threadpool_queue_work(threadpool_t *pool, workqueue_fn_t fn,
                                         workqueue_reply_fn_t reply_fn, void *arg)
{
  return threadpool_queue_work_priority(pool, WQ_PRI_HIGH, fn, reply_fn, arg);
}

void *workqueue_entry_cancel(workqueue_entry_t *ent)
{
  threadpool_t *pool = ent->on_pool;
  void *result = nullptr;
  bool cancelled = false;
  zub_mutex_acquire(&pool->lock);
  if (ent->pending) {
    queue_unlink(&pool->work[ent->priority], ent);
    cancelled = true;
    result = ent->arg;
  }
  zub_mutex_release(&pool->lock);
  // Freed whatever its arg: a job with a null arg is cancelled too.
  if (cancelled)
    zub_free_(ent);
  return result;
}

int threadpool_queue_update(threadpool_t *pool, void *(*dup_fn)(void *),
                            workqueue_reply_t (*update_fn)(void *, void *),
                            void (*free_fn)(void *), void *arg)
{
  zub_mutex_acquire(&pool->lock);
  const int n = pool->n_threads;
  void **old_args = pool->update_args;
  void (*old_free_fn)(void *) = pool->free_update_arg_fn;
  auto **new_args = static_cast<void **>(zub_calloc_(size_t(n ? n : 1), sizeof(void *)));
  for (int i = 0; i < n; ++i)
    new_args[i] = dup_fn ? dup_fn(arg) : arg;
  ++pool->generation;
  pool->update_args = new_args;
  pool->free_update_arg_fn = free_fn;
  pool->update_fn = update_fn;
  zub_cond_signal_all(&pool->condition);
  zub_mutex_release(&pool->lock);

  // Arguments of an older update that some worker never took.
  if (old_args) {
    for (int i = 0; i < n; ++i)
      if (old_args[i] && old_free_fn)
        old_free_fn(old_args[i]);
    zub_free_(old_args);
  }
  return 0;
}

replyqueue_t *replyqueue_new(uint32_t alertsocks_flags)
{
  auto *rq = zub_new_zero<replyqueue_t>();
  if (alert_sockets_create(&rq->alert, alertsocks_flags) < 0) {
    zub_free_(rq);
    return nullptr;
  }
  zub_mutex_init(&rq->lock);
  queue_init(&rq->answers);
  return rq;
}

void replyqueue_process(replyqueue_t *queue)
{
  const int r = queue->alert.drain_fn(queue->alert.read_fd);
  if (r < 0) {
    static ratelim_t warn_limit = RATELIM_INIT(7200);
    log_fn_ratelim(&warn_limit, LOG_WARN, LD_GENERAL, "Failure from drain_fd: %s", strerror(-r));
  }
  // The socket is drained first: a worker appending after that either finds
  // the queue non-empty (we take its entry below) or sends a new alert.
  for (;;) {
    zub_mutex_acquire(&queue->lock);
    workqueue_entry_t *work = queue_pop(&queue->answers);
    zub_mutex_release(&queue->lock);
    if (!work)
      break;
    work->on_pool = nullptr;
    work->reply_fn(work->arg);
    zub_free_(work);
  }
}

namespace {
void reply_event_cb(evutil_socket_t, short, void *arg)
{
  auto *tp = static_cast<threadpool_t *>(arg);
  replyqueue_process(tp->reply_queue);
  if (tp->reply_cb)
    tp->reply_cb(tp);
}
}  // namespace

int threadpool_register_reply_event(threadpool_t *tp, void (*reply_cb)(threadpool_t *))
{
  zub_event_free(tp->reply_event);
  tp->reply_event = event_new(zub_libevent_get_base(), tp->reply_queue->alert.read_fd,
                              EV_READ | EV_PERSIST, reply_event_cb, tp);
  zub_require(tp->reply_event);
  tp->reply_cb = reply_cb;
  return event_add(tp->reply_event, nullptr);
}

void threadpool_set_spawn_fn_for_test(int (*fn)(void (*)(void *), void *))
{
  spawn_fn = fn ? fn : spawn_func;
}

int threadpool_n_live_threads_for_test(threadpool_t *tp)
{
  zub_mutex_acquire(&tp->lock);
  const int n = tp->n_live;
  zub_mutex_release(&tp->lock);
  return n;
}

int replyqueue_get_read_fd_for_test(replyqueue_t *rq)
{
  return rq->alert.read_fd;
}
