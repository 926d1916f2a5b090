#include "lib/evloop/workqueue.h"

#include <event2/event.h>
#include <pthread.h>
#include <sched.h>
#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

// How work moves, and why:
// - Waiting jobs sit in one ring per priority, each slot holding the entry
//   with its function and argument. The thread that made the pool appends
//   without any lock or fence; workers take under the pool lock. No worker
//   reads or writes an entry, so the entry stays in the queueing thread's
//   cache for its reply, and the lock is never held across a cache miss on
//   one. Other threads queue on the front lists, under the lock.
// - A worker about to sleep, or the last watcher leaving to work while
//   others sleep, makes every thread of the process pass a full memory
//   barrier (where the system offers that), so the queueing thread need not
//   pass one per job to be sure some worker sees its work.
// - Watchers wait on a doorbell the queueing thread clears; one at a time
//   goes to the lock, and it rings the doorbell again when it leaves no work
//   behind, so one job does not draw every watcher to the lock.
// - Each worker hands finished jobs back on a ring of its own, each stamped
//   with a ticket from one counter; the main thread runs them in ticket order,
//   which is the order they finished in, reading arrays rather than chasing
//   links another core just wrote.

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
// A watcher goes to the lock without the claim when work has waited this
// long with the claim held by one holder all along: a holder's look takes
// well under a microsecond unless the system has stopped it.
constexpr auto CLAIM_PATIENCE = std::chrono::microseconds(5);
// Jobs that took this long each are taken one at a time: a batch of them
// held by one worker would leave the others idle at the end of a burst.
constexpr auto LONG_JOB = std::chrono::microseconds(5);
// Pauses (tens of microseconds) a worker waits for the pool lock before it
// sleeps on it: enough for every other worker's hold when all queue for it.
constexpr int LOCK_SPINS = 1024;
// Sleepers a worker that found work left for others wakes on its way.
constexpr uint64_t WAKES_PER_WORKER = 2;
constexpr uint64_t FIRST_RING_SIZE = 64;  // a power of two
constexpr unsigned REPLY_CHUNK = 255;
constexpr uint64_t NO_TICKET = UINT64_MAX;

workqueue_hooks_t hooks;

// Plain fields that some paths read or write without a lock.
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

// Keeps fields that different threads write often out of one cache line
// (the pool comes from the allocator, so this spaces them rather than
// aligning them).
struct line_pad {
  char pad[64];
};

// Where a queued entry is.
enum entry_place : uint8_t {
  IN_RING,   // at queue_pos in its priority's ring: waiting while that is at or past the head
  IN_FRONT,  // handed back by a worker that ended, or queued by another thread: waiting
  TAKEN,     // taken from the front list
};

#ifdef __linux__
bool membarrier_ready()
{
  static const bool ready =
      syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return ready;
}
#endif

// Run between a seq_cst store and a seq_cst load on the rare side, it lets
// the frequent side order its store before its load with no fence of its own
// (its operations are then release and relaxed). Without it, both sides use
// seq_cst operations.
void heavy_fence(bool asymmetric)
{
#ifdef __linux__
  if (asymmetric)
    zub_require(syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0);
#endif
  (void)asymmetric;
}

}  // namespace

struct workqueue_entry_s {
  workqueue_entry_t *next_work;  // front list link
  threadpool_t *on_pool;
  uint64_t queue_pos;
  uint8_t priority;
  uint8_t place;
  workqueue_fn_t fn;
  workqueue_reply_fn_t reply_fn;
  void *arg;
};

namespace {

// Entries released by a thread wait here for that thread's next job, so the
// main thread, which both queues and replies, rarely calls the allocator.
constexpr int ENTRY_CACHE_MAX = 4096;
struct entry_cache {
  workqueue_entry_t *head = nullptr;
  int n = 0;
  ~entry_cache()
  {
    while (workqueue_entry_t *ent = head) {
      head = ent->next_work;
      zub_free_(ent);
    }
  }
};
thread_local entry_cache spare_entries;

workqueue_entry_t *entry_new()
{
  entry_cache &c = spare_entries;
  workqueue_entry_t *ent = c.head;
  if (!ent)
    return static_cast<workqueue_entry_t *>(zub_malloc(sizeof(workqueue_entry_t)));
  c.head = ent->next_work;
  --c.n;
  return ent;
}

void entry_free(workqueue_entry_t *ent)
{
  entry_cache &c = spare_entries;
  if (c.n >= ENTRY_CACHE_MAX) {
    zub_free_(ent);
    return;
  }
  ent->next_work = c.head;
  c.head = ent;
  ++c.n;
}

// A waiting job as a worker sees it: the job's function and argument are
// copied beside the entry, so that workers never read an entry and its
// cache line stays with the queueing thread, which writes it again for the
// reply and for its next job.
struct work_slot {
  workqueue_entry_t *ent;  // null once cancelled
  workqueue_fn_t fn;
  void *arg;
};

// One priority's waiting jobs. Slot i holds the entry queued i-th, at
// slots[i & (size - 1)]; a cancelled entry leaves a null behind.
struct work_ring {
  // The queueing thread's side (slots and size change under the pool lock
  // too, when the ring grows).
  work_slot *slots;
  uint64_t size;
  uint64_t tail;       // next to fill
  uint64_t head_seen;  // the queueing thread's last look at head
  line_pad pad0;
  // The workers' side, under the pool lock.
  uint64_t head;  // next to take
  // Jobs handed back by a worker that ended, then jobs queued by other
  // threads, in order; taken before the ring's.
  workqueue_entry_t *front;
  workqueue_entry_t *front_last;
  line_pad pad1;
};

// A worker's finished jobs, in the order it finished them, each with its
// ticket. Chunks are filled by the worker and emptied and freed by the main
// thread; the worker never goes back to a chunk once it has linked the next.
struct reply_slot {
  uint64_t ticket;
  workqueue_entry_t *entry;
};
struct reply_chunk {
  reply_slot slots[REPLY_CHUNK];
  reply_chunk *next;  // set by the worker before it fills the new chunk
};
struct reply_ring {
  // The worker's side.
  reply_chunk *fill;
  unsigned fill_pos;
  line_pad pad0;
  uint64_t published;  // slots filled so far; stored with release
  line_pad pad1;
  // The main thread's side.
  reply_chunk *take;
  unsigned take_pos;
  uint64_t consumed;
  uint64_t seen;  // `published` as last read
  reply_ring *next_ring;
  // The entry of the next slot as read; its ticket is in the reply queue's
  // list at `index`.
  workqueue_entry_t *head_entry;
  unsigned index;
};

reply_ring *reply_ring_new()
{
  auto *r = zub_new_zero<reply_ring>();
  r->fill = r->take = zub_new_zero<reply_chunk>();
  return r;
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct replyqueue_s {
  alert_sockets_t alert;
  reply_ring *rings;  // one per worker that reports here; pushed atomically, never removed
  line_pad pad0;
  uint64_t next_ticket;  // taken by each finished job
  line_pad pad1;
  // The ticket the main thread waits for when it has run all it found: the
  // job that takes it alerts.
  uint64_t waiting_for;
  line_pad pad2;
  uint64_t to_run;  // main thread: the ticket whose reply runs next
  reply_ring *last_ring;
  // Main thread: the rings as listed when `listed` was the first, each with
  // the ticket of its next slot as read (NO_TICKET while not read), kept
  // while that ticket is not the one due. Looking for the ticket due then
  // reads one small array, and no worker's line twice.
  reply_ring *listed;
  reply_ring **list;
  uint64_t *heads;
  unsigned n_listed;
};

struct workerthread_s;

struct threadpool_s {
  struct workerthread_s **threads;
  zub_cond_t condition;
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
  int n_front;       // entries on the front lists
  bool spin;         // watch for work before sleeping: not on a single processor
  zub_mutex_t lock;  // guards everything above except reply_event/reply_cb, and the rings' heads
  replyqueue_t *reply_queue;
  void *(*new_thread_state_fn)(void *);
  void (*free_thread_state_fn)(void *);
  void *new_thread_state_arg;

  // The rings; their tails belong to the queueing thread.
  line_pad pad0;
  work_ring work[WORKQUEUE_N_PRIORITIES];
  pthread_t owner;  // the thread that queues on the rings
  bool asymmetric;  // heavy_fence makes the queueing thread's fences free

  // Written under the lock, read without it by threads that queue work and
  // by workers watching for it. The sleeper counts change only as workers
  // fall asleep and wake, so the queueing thread's look at them per job
  // finds their line in its cache while the workers run or watch.
  line_pad pad1;
  int n_idle;   // workers asleep on `condition`
  int n_woken;  // of those, signalled and not yet running
  // Bumped by everything a watching worker waits for besides queued work:
  // an update, abandonment, jobs handed back.
  unsigned work_seq;
  line_pad pad2;
  // Set by workers that start watching, cleared by the next job queued:
  // watchers read this rather than the rings' tails, which the queueing
  // thread then keeps in its own cache.
  unsigned doorbell;
  line_pad pad3;
  // Read by the queueing thread only when some worker sleeps.
  int n_spinning;  // workers watching for work without the lock
  // 1 while one watching worker is on its way to the lock: the others wait
  // rather than crowd it.
  unsigned claimed;
  unsigned claims_released;  // by the holders, so a stalled holder can be told
  line_pad pad4;
};

struct workerthread_s {
  int index;
  threadpool_t *in_pool;
  void *state;
  replyqueue_t *reply_queue;
  reply_ring *replies;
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
  for (auto &r : pool->work)
    zub_free_(r.slots);
  zub_free_(pool->threads);
  zub_free_(pool->update_args);
  zub_free_(pool);
}

// Pool lock held.
void bump_seq(threadpool_t *pool)
{
  std::atomic_ref<unsigned>(pool->work_seq).fetch_add(1, std::memory_order_seq_cst);
}

// Pool lock held. A waiting entry is one still at or past its ring's head,
// or on a front list.
bool entry_pending(threadpool_t *pool, const workqueue_entry_t *ent)
{
  if (ent->place == IN_RING)
    return ent->queue_pos >= pool->work[ent->priority].head;
  return ent->place == IN_FRONT;
}

// Pool lock held. Steps the head past cancelled slots; true when a job waits
// before `tail` (a tail the caller read with acquire).
bool ring_has_work(work_ring &r, uint64_t tail)
{
  if (r.front)
    return true;
  uint64_t h = r.head;
  while (h < tail && !r.slots[h & (r.size - 1)].ent)
    ++h;
  if (h != r.head)
    store(r.head, h, std::memory_order_release);
  return h < tail;
}

// Pool lock held; ring_has_work was true.
work_slot ring_take(threadpool_t *pool, work_ring &r)
{
  if (workqueue_entry_t *ent = r.front) {
    r.front = ent->next_work;
    if (!r.front)
      r.front_last = nullptr;
    ent->place = TAKEN;
    --pool->n_front;
    return work_slot{ent, ent->fn, ent->arg};
  }
  const work_slot job = r.slots[r.head & (r.size - 1)];
  store(r.head, r.head + 1, std::memory_order_release);
  return job;
}

// Pool lock held. The number of slots waiting (cancelled ones included
// until a worker steps past them).
uint64_t waiting_jobs(threadpool_t *pool, const uint64_t *tails)
{
  uint64_t n = uint64_t(pool->n_front);
  for (int p = 0; p < WORKQUEUE_N_PRIORITIES; ++p)
    n += tails[p] - pool->work[p].head;
  return n;
}

void read_tails(threadpool_t *pool, uint64_t *tails)
{
  for (int p = 0; p < WORKQUEUE_N_PRIORITIES; ++p)
    tails[p] = load(pool->work[p].tail);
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
work_slot worker_thread_take_work(workerthread_t *thread, const uint64_t *tails)
{
  threadpool_t *pool = thread->in_pool;
  work_ring *chosen = nullptr;
  for (int p = 0; p < WORKQUEUE_N_PRIORITIES; ++p) {
    if (!ring_has_work(pool->work[p], tails[p]))
      continue;
    chosen = &pool->work[p];
    if (zub_weak_random_range(&pool->weak_rng, thread->lower_priority_chance) != 0)
      break;
  }
  return chosen ? ring_take(pool, *chosen) : work_slot{};
}

// Pool lock held. Takes up to MAX_BATCH jobs, each chosen as above, but no
// more than this worker's share of the waiting jobs. Returns the count and
// leaves in *left roughly how many still wait.
int worker_thread_take_batch(workerthread_t *thread, work_slot *batch, uint64_t *left)
{
  threadpool_t *pool = thread->in_pool;
  uint64_t tails[WORKQUEUE_N_PRIORITIES];
  read_tails(pool, tails);
  const uint64_t waiting = waiting_jobs(pool, tails);
  const uint64_t share = waiting / uint64_t(pool->n_live > 0 ? pool->n_live : 1);
  const int want = share < 1 || thread->long_jobs ? 1 : share > MAX_BATCH ? MAX_BATCH : int(share);
  int n = 0;
  while (n < want && (batch[n] = worker_thread_take_work(thread, tails)).ent)
    ++n;
  *left = waiting_jobs(pool, tails);
  return n;
}

// Pool lock held. Jobs a worker took but will not run go back to the front
// of their queues in their order, waiting (and cancellable) again.
void worker_return_work(threadpool_t *pool, const work_slot *jobs, int n)
{
  for (int i = n - 1; i >= 0; --i) {
    workqueue_entry_t *ent = jobs[i].ent;
    work_ring &r = pool->work[ent->priority];
    ent->place = IN_FRONT;
    ent->next_work = r.front;
    r.front = ent;
    if (!r.front_last)
      r.front_last = ent;
    ++pool->n_front;
  }
  if (!n)
    return;
  bump_seq(pool);
  if (worker_wake_needed(pool))
    zub_cond_signal_one(&pool->condition);
}

// Worker: hands a finished job back. Only the job the main thread is waiting
// for alerts it, so a batch of replies costs one wake-up.
void reply_queue_add(replyqueue_t *rq, reply_ring *r, workqueue_entry_t *work)
{
  const uint64_t ticket =
      std::atomic_ref<uint64_t>(rq->next_ticket).fetch_add(1, std::memory_order_relaxed);
  if (r->fill_pos == REPLY_CHUNK) {
    auto *chunk = zub_new_zero<reply_chunk>();
    store(r->fill->next, chunk, std::memory_order_release);
    r->fill = chunk;
    r->fill_pos = 0;
  }
  r->fill->slots[r->fill_pos++] = reply_slot{ticket, work};
  // Published before the main thread's mark is read, as the main thread
  // marks before it looks again: one of the two sees the other.
  store(r->published, r->published + 1);
  if (load(rq->waiting_for) == ticket && rq->alert.alert_fn(rq->alert.write_fd) < 0)
    log_warn(LD_GENERAL, "Failed to alert the main thread of a finished job.");
}

// True when a watching worker should go and look: work was queued since it
// set the doorbell, or something else it waits for changed since `seq`.
bool worth_a_look(threadpool_t *pool, unsigned seq)
{
  return !load(pool->doorbell, std::memory_order_relaxed) ||
         load(pool->work_seq, std::memory_order_relaxed) != seq;
}

// Without the lock. Work queued before the doorbell was set (the queueing
// thread reads the doorbell after it publishes, the watcher the tails after
// it sets the doorbell: one of the two sees the other).
bool work_visible(threadpool_t *pool)
{
  for (auto &r : pool->work)
    if (load(r.tail) != load(r.head, std::memory_order_relaxed))
      return true;
  return false;
}

// The pool lock is held for a few hundred nanoseconds at a time: a worker
// that finds it taken waits a while before it sleeps on it, as a sleep and
// its wake-up cost far more than the wait. It waits reading the lock's word,
// not trying it: a try is a write, and writes from every waiter slow the
// holder's own release.
bool pool_lock_held(threadpool_t *pool)
{
#ifdef __GLIBC__
  return std::atomic_ref<int>(pool->lock.mutex.__data.__lock).load(std::memory_order_relaxed) != 0;
#else
  (void)pool;
  return false;
#endif
}

void pool_lock(threadpool_t *pool)
{
  for (int i = 1; i <= LOCK_SPINS; ++i) {
    if (!pool_lock_held(pool) && pthread_mutex_trylock(&pool->lock.mutex) == 0)
      return;
    cpu_relax();
    // As in the watch: where threads outnumber free cores, the holder may
    // be waiting for this one.
    if (i % 128 == 0)
      sched_yield();
  }
  zub_mutex_acquire(&pool->lock);
}

// Done by the watcher that went to look once it has taken its jobs (with
// or without the pool lock): when nothing is left for the others it sets
// the doorbell again, so that they keep watching rather than follow it to
// the lock in turn.
void release_claim(threadpool_t *pool, bool &claim, bool rearm)
{
  if (!claim)
    return;
  claim = false;
  if (rearm) {
    store(pool->doorbell, 1u);
    if (work_visible(pool))
      store(pool->doorbell, 0u, std::memory_order_relaxed);
  }
  store(pool->claims_released, pool->claims_released + 1, std::memory_order_relaxed);
  store(pool->claimed, 0u, std::memory_order_release);
}

enum watch_result { WATCH_NOTHING, WATCH_LOOK, WATCH_CLAIMED };

// Without the lock, counted among the watchers. Watches for work for a
// short while; WATCH_CLAIMED when it found some to look at and holds the
// claim, WATCH_LOOK when work has waited while one holder kept the claim
// past CLAIM_PATIENCE (a holder the system stopped leaves the claim held).
watch_result worker_watch(threadpool_t *pool, unsigned seq)
{
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + SPIN_TIME;
  auto held_since = start;
  unsigned held_claim = 0;
  bool held = false;
  store(pool->doorbell, 1u);
  if (work_visible(pool))
    store(pool->doorbell, 0u, std::memory_order_relaxed);
  for (unsigned i = 1;; ++i) {
    cpu_relax();
    // One watcher at a time goes to the lock; the rest keep watching.
    const bool wanted = worth_a_look(pool, seq);
    if (wanted && !load(pool->claimed, std::memory_order_relaxed) &&
        !std::atomic_ref<unsigned>(pool->claimed).exchange(1, std::memory_order_acquire))
      return WATCH_CLAIMED;
    if (i % 64 == 0) {
      // A doorbell set just as a job was queued can be missed; the tails,
      // read now and then, catch that job.
      if (work_visible(pool))
        store(pool->doorbell, 0u, std::memory_order_relaxed);
      const auto now = std::chrono::steady_clock::now();
      if (!wanted) {
        held = false;
      } else {
        const unsigned claim = load(pool->claims_released, std::memory_order_relaxed);
        if (!held || claim != held_claim) {
          held = true;
          held_claim = claim;
          held_since = now;
        } else if (now - held_since > CLAIM_PATIENCE) {
          return WATCH_LOOK;
        }
      }
      if (now > until)
        return WATCH_NOTHING;
      // A watcher gives its core up now and then: where threads outnumber
      // free cores, the queueing thread or a worker with jobs may be waiting
      // for it. On a free core this returns at once.
      sched_yield();
    }
  }
}

// Pool lock held on entry and on return. Watches for work for a short while
// without the lock, then, if there is still nothing to do, sleeps. `seq` is
// work_seq as read before the caller last found the queues empty. True when
// the worker comes back to look holding the claim (see release_claim).
bool worker_wait_for_work(workerthread_t *thread, unsigned seq)
{
  threadpool_t *pool = thread->in_pool;
  const bool watch = pool->spin;
  if (watch) {
    store(pool->n_spinning, pool->n_spinning + 1);
    zub_mutex_release(&pool->lock);
    const watch_result look = worker_watch(pool, seq);
    pool_lock(pool);
    if (look != WATCH_NOTHING) {
      // A job queued by a thread that saw this worker watching must still
      // find a worker: the other watchers, if any, see it; else, with
      // sleepers to wake, the barrier lets this worker see it. Only then is
      // the barrier, which interrupts every thread of the process, paid.
      store(pool->n_spinning, pool->n_spinning - 1);
      if (pool->n_spinning == 0 && pool->n_idle > pool->n_woken)
        heavy_fence(pool->asymmetric);
      return look == WATCH_CLAIMED;
    }
  }
  // Counted as asleep before the last look, so that whoever queues work
  // after that look sees a sleeper to wake.
  store(pool->n_idle, pool->n_idle + 1);
  if (watch)
    store(pool->n_spinning, pool->n_spinning - 1);
  heavy_fence(pool->asymmetric);
  uint64_t tails[WORKQUEUE_N_PRIORITIES];
  read_tails(pool, tails);
  bool work = false;
  for (int p = 0; p < WORKQUEUE_N_PRIORITIES; ++p)
    work = ring_has_work(pool->work[p], tails[p]) || work;
  if (work || pool->abandoned || thread->generation != pool->generation ||
      load(pool->work_seq) != seq) {
    store(pool->n_idle, pool->n_idle - 1);
    return false;
  }
  if (zub_cond_wait(&pool->condition, &pool->lock, nullptr) < 0)
    log_warn(LD_GENERAL, "Fail zub_cond_wait.");
  store(pool->n_idle, pool->n_idle - 1);
  if (pool->n_woken)
    store(pool->n_woken, pool->n_woken - 1);
  return false;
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
  work_slot batch[MAX_BATCH];
  bool claim = false;
  zub_mutex_acquire(&pool->lock);
  for (;;) {
    if (pool->abandoned) {
      release_claim(pool, claim, false);
      break;
    }
    if (thread->generation != pool->generation) {
      release_claim(pool, claim, false);
      if (worker_apply_update(thread) != WQ_RPL_REPLY) {
        zub_mutex_acquire(&pool->lock);
        break;
      }
      zub_mutex_acquire(&pool->lock);
      continue;
    }
    const unsigned seq = load(pool->work_seq);
    uint64_t left = 0;
    const int n = worker_thread_take_batch(thread, batch, &left);
    if (n == 0) {
      release_claim(pool, claim, left == 0);
      claim = worker_wait_for_work(thread, seq);
      continue;
    }
    // Whoever wakes wakes up to two more while work is left, so a burst
    // costs the thread that queued it one wake-up at most, and reaches n
    // sleepers after about log2(n) wake-ups in turn rather than n.
    uint64_t wakes = 0;
    while (wakes < WAKES_PER_WORKER && wakes < left && worker_wake_needed(pool))
      ++wakes;
    zub_mutex_release(&pool->lock);
    // The claim's lines are read by every watcher: written after the
    // release, they do not lengthen the hold the other workers wait for.
    release_claim(pool, claim, left == 0);
    for (uint64_t i = 0; i < wakes; ++i)
      zub_cond_signal_one(&pool->condition);
    workqueue_reply_t result = WQ_RPL_REPLY;
    int done = 0;
    const auto started = std::chrono::steady_clock::now();
    // Each reply goes back as soon as its job is done; from then on the
    // entry is the main thread's.
    while (done < n && result == WQ_RPL_REPLY) {
      const work_slot &job = batch[done++];
      result = job.fn(thread->state, job.arg);
      reply_queue_add(thread->reply_queue, thread->replies, job.ent);
    }
    thread->long_jobs = std::chrono::steady_clock::now() - started >= LONG_JOB * done;
    pool_lock(pool);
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

// Gives a new worker's reply ring to the queue, which owns it from then on.
void replyqueue_add_ring(replyqueue_t *rq, reply_ring *r)
{
  std::atomic_ref<reply_ring *> top(rq->rings);
  reply_ring *old = top.load(std::memory_order_relaxed);
  do {
    r->next_ring = old;
  } while (!top.compare_exchange_weak(old, r, std::memory_order_release,
                                      std::memory_order_relaxed));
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
    thr->replies = reply_ring_new();
    replyqueue_add_ring(pool->reply_queue, thr->replies);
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

// The owner. Doubles a full ring; the pool lock keeps workers out while the
// slots move.
void ring_grow(threadpool_t *pool, work_ring &r)
{
  zub_mutex_acquire(&pool->lock);
  const uint64_t size = r.size * 2;
  auto *slots = static_cast<work_slot *>(zub_calloc_(size_t(size), sizeof(work_slot)));
  for (uint64_t i = r.head; i < r.tail; ++i)
    slots[i & (size - 1)] = r.slots[i & (r.size - 1)];
  zub_free_(r.slots);
  r.slots = slots;
  r.size = size;
  r.head_seen = r.head;
  zub_mutex_release(&pool->lock);
}

// Another thread than the owner queues: at the back of the front list,
// under the lock.
void queue_from_elsewhere(threadpool_t *pool, workqueue_entry_t *ent)
{
  zub_mutex_acquire(&pool->lock);
  work_ring &r = pool->work[ent->priority];
  ent->place = IN_FRONT;
  ent->next_work = nullptr;
  if (r.front_last)
    r.front_last->next_work = ent;
  else
    r.front = ent;
  r.front_last = ent;
  ++pool->n_front;
  bump_seq(pool);
  const bool wake = worker_wake_needed(pool);
  zub_mutex_release(&pool->lock);
  if (wake)
    zub_cond_signal_one(&pool->condition);
}

}  // namespace

threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                             void *(*new_thread_state_fn)(void *),
                             void (*free_thread_state_fn)(void *), void *arg)
{
  auto *pool = zub_new_zero<threadpool_t>();
  zub_mutex_init_nonrecursive(&pool->lock);
  pool->owner = pthread_self();
#ifdef __linux__
  pool->asymmetric = membarrier_ready();
#endif
  zub_require(zub_cond_init(&pool->condition) == 0);
  for (auto &r : pool->work) {
    r.size = FIRST_RING_SIZE;
    r.slots = static_cast<work_slot *>(zub_calloc_(size_t(r.size), sizeof(work_slot)));
  }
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
  auto *ent = entry_new();
  *ent = workqueue_entry_t{};
  ent->fn = fn;
  ent->reply_fn = reply_fn;
  ent->arg = arg;
  ent->priority = uint8_t(prio);
  ent->on_pool = pool;
  ent->place = IN_RING;

  if (!pthread_equal(pthread_self(), pool->owner)) {
    queue_from_elsewhere(pool, ent);
    return ent;
  }
  work_ring &r = pool->work[prio];
  const uint64_t tail = r.tail;
  if (tail - r.head_seen >= r.size) {
    r.head_seen = load(r.head, std::memory_order_acquire);
    if (tail - r.head_seen >= r.size)
      ring_grow(pool, r);
  }
  ent->queue_pos = tail;
  r.slots[tail & (r.size - 1)] = work_slot{ent, fn, arg};
  // Published before the sleeper count is read, as a worker counts itself
  // asleep before it looks at the rings: one of the two sees the other.
  std::memory_order mo = std::memory_order_seq_cst;
  if (pool->asymmetric) {
    store(r.tail, tail + 1, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    mo = std::memory_order_relaxed;
  } else {
    store(r.tail, tail + 1);
  }
  if (load(pool->doorbell, std::memory_order_relaxed))
    store(pool->doorbell, 0u, std::memory_order_relaxed);

  // A sleeper is woken only when nobody is watching.
  if (load(pool->n_idle, mo) > load(pool->n_woken, mo) && load(pool->n_spinning, mo) == 0) {
    pool_lock(pool);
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
  if (entry_pending(pool, ent)) {
    work_ring &r = pool->work[ent->priority];
    if (ent->place == IN_FRONT) {
      workqueue_entry_t *before = nullptr;
      workqueue_entry_t **link = &r.front;
      while (*link != ent) {
        before = *link;
        link = &(*link)->next_work;
      }
      *link = ent->next_work;
      if (r.front_last == ent)
        r.front_last = before;
      --pool->n_front;
    } else {
      r.slots[ent->queue_pos & (r.size - 1)].ent = nullptr;
    }
    cancelled = true;
    result = ent->arg;
  }
  zub_mutex_release(&pool->lock);
  // Freed whatever its arg: a job with a null arg is cancelled too.
  if (cancelled)
    entry_free(ent);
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

namespace {

// Main thread. The next slot of a ring, or null when it has none published
// (as of its last reading unless `reread`).
reply_slot *reply_ring_peek(reply_ring *r, bool reread)
{
  if (reread)
    r->seen = load(r->published);
  if (r->consumed == r->seen)
    return nullptr;
  if (r->take_pos == REPLY_CHUNK) {
    reply_chunk *next = load(r->take->next, std::memory_order_acquire);
    zub_free_(r->take);
    r->take = next;
    r->take_pos = 0;
  }
  return &r->take->slots[r->take_pos];
}

// Main thread. Lists rings added since the last look. Rings are pushed in
// front and never removed, so the rings listed before are the last ones now,
// in the same order.
void replyqueue_list_rings(replyqueue_t *rq)
{
  reply_ring *const top = load(rq->rings, std::memory_order_acquire);
  if (top == rq->listed)
    return;
  unsigned n = 0;
  for (reply_ring *r = top; r; r = r->next_ring)
    ++n;
  auto **list = static_cast<reply_ring **>(zub_reallocarray_(nullptr, n, sizeof(reply_ring *)));
  auto *heads = static_cast<uint64_t *>(zub_reallocarray_(nullptr, n, sizeof(uint64_t)));
  const unsigned added = n - rq->n_listed;
  unsigned i = 0;
  for (reply_ring *r = top; r; r = r->next_ring, ++i) {
    list[i] = r;
    r->index = i;
    heads[i] = i < added ? NO_TICKET : rq->heads[i - added];
  }
  zub_free_(rq->list);
  zub_free_(rq->heads);
  rq->list = list;
  rq->heads = heads;
  rq->n_listed = n;
  rq->listed = top;
}

// Main thread. True when the ring's next reply carries ticket `want`.
bool reply_ring_holds(replyqueue_t *rq, reply_ring *r, bool reread, uint64_t want)
{
  uint64_t &head = rq->heads[r->index];
  if (head == NO_TICKET) {
    const reply_slot *slot = reply_ring_peek(r, reread);
    if (!slot)
      return false;
    head = slot->ticket;
    r->head_entry = slot->entry;
  }
  return head == want;
}

// Main thread. The entry with the next ticket, or null when the job holding
// that ticket has not handed it back yet.
workqueue_entry_t *replyqueue_take_next(replyqueue_t *rq, bool reread)
{
  const uint64_t want = rq->to_run;
  reply_ring *found = nullptr;
  replyqueue_list_rings(rq);
  // Consecutive tickets often come from one worker. The rings' counts are
  // read again only when what was read of them has run out.
  if (rq->last_ring && reply_ring_holds(rq, rq->last_ring, false, want))
    found = rq->last_ring;
  for (unsigned i = 0; !found && i < rq->n_listed; ++i)
    if (rq->heads[i] == want)
      found = rq->list[i];
  for (int pass = reread ? 1 : 0; !found && pass < 2; ++pass) {
    for (unsigned i = 0; i < rq->n_listed; ++i) {
      if (rq->heads[i] == NO_TICKET && reply_ring_holds(rq, rq->list[i], pass == 1, want)) {
        found = rq->list[i];
        break;
      }
    }
  }
  if (!found)
    return nullptr;
  workqueue_entry_t *ent = found->head_entry;
  rq->heads[found->index] = NO_TICKET;
  ++found->take_pos;
  ++found->consumed;
  ++rq->to_run;
  rq->last_ring = found;
  return ent;
}

}  // namespace

void replyqueue_process(replyqueue_t *queue)
{
  const int r = queue->alert.drain_fn(queue->alert.read_fd);
  if (r < 0) {
    static ratelim_t warn_limit = RATELIM_INIT(7200);
    log_fn_ratelim(&warn_limit, LOG_WARN, LD_GENERAL, "Failure from drain_fd: %s", strerror(-r));
  }
  // The socket is drained first: the job that takes the ticket marked below
  // either is found by the last look or sends a new alert.
  for (;;) {
    // What was read of the rings first, then their counts again; only when
    // the next reply is not there either is it marked as awaited (a line
    // every finishing worker reads) and looked for once more.
    workqueue_entry_t *work = replyqueue_take_next(queue, false);
    if (!work)
      work = replyqueue_take_next(queue, true);
    if (!work) {
      store(queue->waiting_for, queue->to_run);
      if (!(work = replyqueue_take_next(queue, true)))
        break;
    }
    work->on_pool = nullptr;
    work->reply_fn(work->arg);
    entry_free(work);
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
