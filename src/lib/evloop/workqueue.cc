#include "lib/evloop/workqueue.h"

#include <event2/event.h>

#include <atomic>
#include <chrono>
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
// A worker takes up to this many jobs per visit to the queues, and never
// more than its share of what waits, so that one lock round trip serves
// several short jobs without leaving other workers idle.
constexpr int MAX_BATCH = 32;
// A worker that finds nothing to do watches for work this long before it
// sleeps, so that work arriving soon after costs nobody a wake-up.
constexpr auto SPIN_TIME = std::chrono::microseconds(50);
// Jobs that took this long each are taken one at a time: a batch of them
// held by one worker would leave the others idle at the end of a burst.
constexpr auto LONG_JOB = std::chrono::microseconds(5);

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

workqueue_hooks_t hooks;

// Plain fields that some paths read or write without the lock.
template <class T>
T load(T &field, std::memory_order mo = std::memory_order_seq_cst)
{
  return std::atomic_ref<T>(field).load(mo);
}
template <class T>
void store(T &field, T value, std::memory_order mo = std::memory_order_seq_cst)
{
  std::atomic_ref<T>(field).store(value, mo);
}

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

void queue_push_front(entry_queue *q, workqueue_entry_t *ent)
{
  ent->next_work = q->head;
  ent->prev_work = &q->head;
  if (q->head)
    q->head->prev_work = &ent->next_work;
  else
    q->tailp = &ent->next_work;
  q->head = ent;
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

// A lock-free stack of entries linked by next_work, newest first: any
// thread pushes with one atomic exchange; the one that takes it empties
// it at once and gets the entries oldest first.
// Returns true when the stack was empty before the push.
bool stack_push(workqueue_entry_t *&top, workqueue_entry_t *ent)
{
  std::atomic_ref<workqueue_entry_t *> head(top);
  workqueue_entry_t *old = head.load(std::memory_order_relaxed);
  do {
    ent->next_work = old;
  } while (!head.compare_exchange_weak(old, ent, std::memory_order_seq_cst,
                                       std::memory_order_relaxed));
  return old == nullptr;
}

workqueue_entry_t *stack_take_all_oldest_first(workqueue_entry_t *&top)
{
  workqueue_entry_t *newest = std::atomic_ref<workqueue_entry_t *>(top).exchange(
      nullptr, std::memory_order_seq_cst);
  workqueue_entry_t *oldest = nullptr;
  while (newest) {
    workqueue_entry_t *next = newest->next_work;
    newest->next_work = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

// Keeps fields that different threads write often out of one cache line
// (the pool comes from the allocator, so this spaces them rather than
// aligning them).
struct line_pad {
  char pad[64];
};

}  // namespace

// Finished jobs wait on a lock-free stack: a worker hands one back with a
// single atomic exchange, and the main thread takes them all at once and
// runs them oldest first, in finishing order.
struct replyqueue_s {
  workqueue_entry_t *answers;  // accessed atomically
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
  int n_queued;  // entries in `work`
  bool spin;     // watch for work before sleeping: not on a single processor
  zub_mutex_t lock;  // guards everything above except reply_event/reply_cb
  replyqueue_t *reply_queue;
  void *(*new_thread_state_fn)(void *);
  void (*free_thread_state_fn)(void *);
  void *new_thread_state_arg;

  // Written under the lock, read without it by threads that queue work and
  // by workers watching for it.
  line_pad pad0;
  int n_idle;      // workers asleep on `condition`
  int n_woken;     // of those, signalled and not yet running
  int n_spinning;  // workers watching for work without the lock
  int queued_hint; // n_queued as of the last change
  // Bumped by everything a watching worker waits for besides queued work:
  // an update, abandonment, a first entry in `incoming`.
  unsigned work_seq;
  line_pad pad1;
  // New jobs, pushed without the lock; a worker (or a cancel) moves them
  // onto their priority queues under the lock, in the order they came.
  workqueue_entry_t *incoming;
  line_pad pad2;
  // 1 while one watching worker is on its way to the lock: the others wait
  // rather than crowd it.
  unsigned claimed;
  line_pad pad3;
};

struct workerthread_s {
  int index;
  threadpool_t *in_pool;
  void *state;
  replyqueue_t *reply_queue;
  unsigned generation;
  int32_t lower_priority_chance;
  bool long_jobs;  // its last batch ran LONG_JOB or more per job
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

// Pool lock held.
void bump_seq(threadpool_t *pool)
{
  std::atomic_ref<unsigned>(pool->work_seq).fetch_add(1, std::memory_order_seq_cst);
}

// Pool lock held. Moves the jobs queued since the last call onto their
// priority queues, in the order they were queued.
void absorb_incoming(threadpool_t *pool)
{
  if (!load(pool->incoming))
    return;
  workqueue_entry_t *ent = stack_take_all_oldest_first(pool->incoming);
  while (ent) {
    workqueue_entry_t *next = ent->next_work;
    queue_append(&pool->work[ent->priority], ent);
    ++pool->n_queued;
    ent = next;
  }
  store(pool->queued_hint, pool->n_queued);
}

// Pool lock held. True (and counted) when a sleeping worker should be woken
// for waiting work: nobody is watching for it and no wake-up is on its way.
bool worker_wake_needed(threadpool_t *pool)
{
  if (pool->n_idle <= pool->n_woken || load(pool->n_spinning) > 0)
    return false;
  store(pool->n_woken, pool->n_woken + 1);
  return true;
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
  --pool->n_queued;
  return work;
}

// Pool lock held. Takes up to MAX_BATCH jobs, each chosen as above, but no
// more than this worker's share of the waiting jobs. Returns the count.
int worker_thread_take_batch(workerthread_t *thread, workqueue_entry_t **batch)
{
  threadpool_t *pool = thread->in_pool;
  const int share = pool->n_queued / (pool->n_live > 0 ? pool->n_live : 1);
  const int want = share < 1 || thread->long_jobs ? 1 : share > MAX_BATCH ? MAX_BATCH : share;
  int n = 0;
  while (n < want && (batch[n] = worker_thread_take_work(thread)))
    ++n;
  store(pool->queued_hint, pool->n_queued);
  return n;
}

// Pool lock held. Jobs a worker took but will not run go back to the front
// of their queues in their order, waiting (and cancellable) again.
void worker_return_work(threadpool_t *pool, workqueue_entry_t **jobs, int n)
{
  for (int i = n - 1; i >= 0; --i) {
    jobs[i]->pending = 1;
    queue_push_front(&pool->work[jobs[i]->priority], jobs[i]);
    ++pool->n_queued;
  }
  if (!n)
    return;
  store(pool->queued_hint, pool->n_queued);
  if (worker_wake_needed(pool))
    zub_cond_signal_one(&pool->condition);
}

void reply_queue_add(replyqueue_t *rq, workqueue_entry_t *work)
{
  // One wake-up per batch: only the first answer alerts the main thread.
  if (stack_push(rq->answers, work)) {
    if (rq->alert.alert_fn(rq->alert.write_fd) < 0)
      log_warn(LD_GENERAL, "Failed to alert the main thread of a finished job.");
  }
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// True when a watching worker should go and look: work waits, or something
// else it waits for changed since `seq`.
bool worth_a_look(threadpool_t *pool, unsigned seq)
{
  return load(pool->queued_hint, std::memory_order_relaxed) > 0 ||
         load(pool->work_seq, std::memory_order_relaxed) != seq;
}

// Pool lock held on entry and on return. Watches for work for a short while
// without the lock, then, if there is still nothing to do, sleeps. `seq` is
// work_seq as read before the caller last found the queues empty.
void worker_wait_for_work(workerthread_t *thread, unsigned seq)
{
  threadpool_t *pool = thread->in_pool;
  store(pool->n_spinning, pool->n_spinning + 1);
  zub_mutex_release(&pool->lock);
  bool look = false;
  const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
  for (unsigned i = 1; pool->spin; ++i) {
    cpu_relax();
    // One watcher at a time goes to the lock; the rest keep watching.
    if (worth_a_look(pool, seq) && !load(pool->claimed, std::memory_order_relaxed) &&
        !std::atomic_ref<unsigned>(pool->claimed).exchange(1, std::memory_order_acquire)) {
      look = true;
      break;
    }
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
      break;
  }
  zub_mutex_acquire(&pool->lock);
  if (look)
    store(pool->claimed, 0u, std::memory_order_release);
  // Counted as asleep before the last look, so that whoever queues work
  // after that look sees a sleeper to wake.
  store(pool->n_idle, pool->n_idle + 1);
  store(pool->n_spinning, pool->n_spinning - 1);
  absorb_incoming(pool);
  if (look || pool->n_queued || pool->abandoned || thread->generation != pool->generation ||
      load(pool->work_seq) != seq) {
    store(pool->n_idle, pool->n_idle - 1);
    return;
  }
  if (zub_cond_wait(&pool->condition, &pool->lock, nullptr) < 0)
    log_warn(LD_GENERAL, "Fail zub_cond_wait.");
  store(pool->n_idle, pool->n_idle - 1);
  if (pool->n_woken)
    store(pool->n_woken, pool->n_woken - 1);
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
  workqueue_entry_t *batch[MAX_BATCH];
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
    const unsigned seq = load(pool->work_seq);
    absorb_incoming(pool);
    if (!pool->n_queued) {
      worker_wait_for_work(thread, seq);
      continue;
    }
    const int n = worker_thread_take_batch(thread, batch);
    if (zub_bug_if(n == 0)) {
      (void)zub_cond_wait(&pool->condition, &pool->lock, nullptr);
      continue;
    }
    // Whoever wakes wakes the next one while work is left, so a burst costs
    // the thread that queued it one wake-up at most.
    const bool wake = (pool->n_queued || load(pool->incoming, std::memory_order_relaxed)) &&
                      worker_wake_needed(pool);
    zub_mutex_release(&pool->lock);
    if (wake)
      zub_cond_signal_one(&pool->condition);
    workqueue_reply_t result = WQ_RPL_REPLY;
    int done = 0;
    const auto started = std::chrono::steady_clock::now();
    // Each reply goes back as soon as its job is done; from then on the
    // entry is the main thread's.
    while (done < n && result == WQ_RPL_REPLY) {
      workqueue_entry_t *work = batch[done++];
      result = work->fn(thread->state, work->arg);
      reply_queue_add(thread->reply_queue, work);
    }
    thread->long_jobs = std::chrono::steady_clock::now() - started >= LONG_JOB * done;
    zub_mutex_acquire(&pool->lock);
    if (result != WQ_RPL_REPLY) {
      worker_return_work(pool, batch + done, n - done);
      break;
    }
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
    if (hooks.spawn.get_or(spawn_func)(worker_thread_main, thr) < 0) {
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
  pool->spin = compute_num_cpus() != 1;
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
    bump_seq(pool);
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
  auto *ent = static_cast<workqueue_entry_t *>(zub_malloc(sizeof(workqueue_entry_t)));
  *ent = workqueue_entry_t{};
  ent->fn = fn;
  ent->reply_fn = reply_fn;
  ent->arg = arg;
  ent->priority = uint8_t(prio);
  ent->on_pool = pool;
  ent->pending = 1;
  // Watching workers notice the first job of a run; later ones they find
  // when they take the lock.
  if (stack_push(pool->incoming, ent))
    std::atomic_ref<unsigned>(pool->work_seq).fetch_add(1, std::memory_order_seq_cst);
  // A sleeper is woken only when nobody is watching: a worker that counts
  // itself asleep and then finds this queue empty is seen here.
  if (load(pool->n_idle) > load(pool->n_woken) && load(pool->n_spinning) == 0) {
    zub_mutex_acquire(&pool->lock);
    const bool wake = worker_wake_needed(pool);
    zub_mutex_release(&pool->lock);
    if (wake)
      zub_cond_signal_one(&pool->condition);
  }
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
  absorb_incoming(pool);
  if (ent->pending) {
    queue_unlink(&pool->work[ent->priority], ent);
    --pool->n_queued;
    store(pool->queued_hint, pool->n_queued);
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
  bump_seq(pool);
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
  while (workqueue_entry_t *work = stack_take_all_oldest_first(queue->answers)) {
    while (work) {
      workqueue_entry_t *next = work->next_work;
      work->on_pool = nullptr;
      work->reply_fn(work->arg);
      zub_free_(work);
      work = next;
    }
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

workqueue_hooks_t *workqueue_hooks(void)
{
  return &hooks;
}

void workqueue_hooks_reset(void)
{
  hooks = workqueue_hooks_t{};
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
