#include "lib/evloop/workqueue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/workqueue_internal.h"
#include "support/hooks.h"
#include "lib/thread/threads.h"

namespace {

// A gate the tests open to let blocked jobs finish.
struct Gate {
  zub_mutex_t zm;
  zub_cond_t cond;
  bool open = false;
  Gate()
  {
    zub_mutex_init(&zm);
    EXPECT_EQ(zub_cond_init(&cond), 0);
  }
  ~Gate()
  {
    zub_cond_uninit(&cond);
    zub_mutex_uninit(&zm);
  }
  void wait()
  {
    zub_mutex_acquire(&zm);
    while (!open)
      (void)zub_cond_wait(&cond, &zm, nullptr);
    zub_mutex_release(&zm);
  }
  void release()
  {
    zub_mutex_acquire(&zm);
    open = true;
    zub_cond_signal_all(&cond);
    zub_mutex_release(&zm);
  }
};

struct Job {
  int id = 0;
  Gate *gate = nullptr;
  workqueue_reply_t result = WQ_RPL_REPLY;
  std::atomic<bool> started{false};
  std::atomic<bool> ran{false};
};

// Pools live until the process exits; keeping them reachable (from a
// container that is never destroyed) tells the leak checker so.
std::vector<void *> &keep_alive = *new std::vector<void *>;

std::mutex order_mu;
std::vector<int> finished;  // order in which jobs finished on workers
std::vector<int> replied;   // order in which replies ran on the main thread

workqueue_reply_t job_fn(void *, void *arg)
{
  auto *job = static_cast<Job *>(arg);
  job->started = true;
  if (job->gate)
    job->gate->wait();
  job->ran = true;
  {
    std::lock_guard<std::mutex> g(order_mu);
    finished.push_back(job->id);
  }
  return job->result;
}

void reply_fn(void *arg)
{
  replied.push_back(static_cast<Job *>(arg)->id);
}

void *new_state(void *)
{
  return nullptr;
}

// Polls a condition for up to ten seconds.
template <class F>
bool eventually(F f)
{
  for (int i = 0; i < 10000; ++i) {
    if (f())
      return true;
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  return false;
}

// Waits (bounded) until the reply queue's descriptor is readable.
bool wait_readable(replyqueue_t *rq, int timeout_ms = 10000)
{
  struct pollfd p = {replyqueue_get_read_fd_for_test(rq), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

struct Pool : testing::Test {
  replyqueue_t *rq = nullptr;
  void SetUp() override
  {
    finished.clear();
    replied.clear();
    rq = replyqueue_new(0);
    ASSERT_NE(rq, nullptr);
    keep_alive.push_back(rq);
  }
  threadpool_t *pool(int n)
  {
    threadpool_t *tp = threadpool_new(n, rq, new_state, nullptr, nullptr);
    keep_alive.push_back(tp);
    return tp;
  }
  // Processes replies until `n` have arrived.
  void collect(size_t n)
  {
    while (replied.size() < n) {
      ASSERT_TRUE(wait_readable(rq));
      replyqueue_process(rq);
    }
  }
  // Runs one more job to its reply, after all earlier replies.
  void probe(threadpool_t *tp, int id)
  {
    const size_t n = replied.size();
    Job job;
    job.id = id;
    threadpool_queue_work(tp, job_fn, reply_fn, &job);
    collect(n + 1);
  }
};

TEST_F(Pool, RepliesComeBackInFinishingOrderWithOneAlert)
{
  threadpool_t *tp = pool(1);
  ASSERT_NE(tp, nullptr);
  Gate gate, last_gate;
  Job first;
  first.id = 100;
  first.gate = &gate;
  threadpool_queue_work(tp, job_fn, reply_fn, &first);
  std::vector<Job> jobs(10);
  for (int i = 0; i < 10; ++i) {
    jobs[i].id = i;
    threadpool_queue_work(tp, job_fn, reply_fn, &jobs[i]);
  }
  // The one worker queues each reply before it takes the next job, so once
  // this job has started the eleven replies before it are all queued.
  Job last;
  last.id = 200;
  last.gate = &last_gate;
  threadpool_queue_work(tp, job_fn, reply_fn, &last);
  gate.release();
  // All eleven are replied to while the main thread is "busy" (not
  // processing).
  ASSERT_TRUE(eventually([&] { return last.started.load(); }));
  ASSERT_TRUE(wait_readable(rq));
  replyqueue_process(rq);
  {
    std::lock_guard<std::mutex> g(order_mu);
    EXPECT_EQ(replied.size(), 11u);
    EXPECT_EQ(replied, finished);
  }
  // One batch cost one alert: nothing more is waiting on the descriptor.
  EXPECT_FALSE(wait_readable(rq, 0));
  last_gate.release();
  collect(12);
  EXPECT_EQ(replied.back(), 200);
}

TEST_F(Pool, CancelPendingJobNeverReplies)
{
  threadpool_t *tp = pool(1);
  Gate gate;
  Job blocker, victim;
  blocker.id = 1;
  blocker.gate = &gate;
  victim.id = 2;
  workqueue_entry_t *b = threadpool_queue_work(tp, job_fn, reply_fn, &blocker);
  ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
  // Queued only now: a worker may look past the high queue now and then, so
  // a victim queued beside the blocker could be taken first.
  workqueue_entry_t *v = threadpool_queue_work_priority(tp, WQ_PRI_LOW, job_fn, reply_fn, &victim);
  // The worker holds the blocker, so only the victim is still cancellable.
  EXPECT_EQ(workqueue_entry_cancel(b), nullptr);
  EXPECT_EQ(workqueue_entry_cancel(v), &victim);
  gate.release();
  collect(1);
  EXPECT_EQ(replied, std::vector<int>{1});
  EXPECT_FALSE(victim.ran);
}

// A job with a null arg is cancelled like any other: its entry is freed
// (the leak checker sees it otherwise) and it never runs.
TEST_F(Pool, CancelPendingJobWithNullArg)
{
  threadpool_t *tp = pool(0);
  workqueue_entry_t *e = threadpool_queue_work(tp, job_fn, reply_fn, nullptr);
  EXPECT_EQ(workqueue_entry_cancel(e), nullptr);
}

// Entries are reused: the job queued after a cancel may get the cancelled
// job's entry while the queue still remembers where that one waited. It runs
// once; the cancelled one never.
TEST_F(Pool, EntryOfACancelledJobServesTheNextOnce)
{
  threadpool_t *tp = pool(1);
  Gate gate;
  Job blocker, victim, next;
  blocker.id = 1;
  blocker.gate = &gate;
  victim.id = 2;
  next.id = 3;
  threadpool_queue_work(tp, job_fn, reply_fn, &blocker);
  ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
  workqueue_entry_t *v = threadpool_queue_work(tp, job_fn, reply_fn, &victim);
  EXPECT_EQ(workqueue_entry_cancel(v), &victim);
  threadpool_queue_work(tp, job_fn, reply_fn, &next);
  gate.release();
  collect(2);
  probe(tp, 4);
  EXPECT_EQ(replied, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(victim.ran);
}

// Each worker hands its replies back on its own; a reply handed back before
// another was still runs first, whichever workers ran the two.
TEST_F(Pool, RepliesFromDifferentWorkersKeepFinishingOrder)
{
  threadpool_t *tp = pool(2);
  std::vector<int> expected;
  for (int round = 0; round < 6; ++round) {
    Gate gates[3];
    Job jobs[4];
    for (int i = 0; i < 4; ++i)
      jobs[i].id = round * 10 + i;
    for (int i = 0; i < 2; ++i) {
      jobs[i].gate = &gates[i];
      threadpool_queue_work(tp, job_fn, reply_fn, &jobs[i]);
    }
    // Both running, so each is on its own worker.
    ASSERT_TRUE(eventually([&] { return jobs[0].started && jobs[1].started; }));
    const int first = round % 2, second = 1 - first;
    gates[first].release();
    ASSERT_TRUE(wait_readable(rq));
    // The first one's worker takes a blocked job, so the next job can only
    // go to the other worker once that has handed back its reply.
    jobs[2].gate = &gates[2];
    threadpool_queue_work(tp, job_fn, reply_fn, &jobs[2]);
    ASSERT_TRUE(eventually([&] { return jobs[2].started.load(); }));
    threadpool_queue_work(tp, job_fn, reply_fn, &jobs[3]);
    gates[second].release();
    ASSERT_TRUE(eventually([&] { return jobs[3].started.load(); }));
    for (int i : {first, second, 3})
      expected.push_back(jobs[i].id);
    collect(expected.size());
    gates[2].release();
    expected.push_back(jobs[2].id);
    collect(expected.size());
  }
  EXPECT_EQ(replied, expected);
}

// A reply queue that gains workers while it has been in use (a second pool
// made on it) finds the new workers' replies and the old ones' alike, each
// once and in finishing order.
TEST_F(Pool, ReplyQueueGainingWorkersKeepsFinishingOrder)
{
  threadpool_t *first = pool(1);
  probe(first, 1);
  Gate gate;
  Job held;
  held.id = 2;
  held.gate = &gate;
  threadpool_queue_work(first, job_fn, reply_fn, &held);
  ASSERT_TRUE(eventually([&] { return held.started.load(); }));
  threadpool_t *second = pool(2);
  std::vector<Job> jobs(8);
  for (int i = 0; i < 8; ++i) {
    jobs[i].id = 10 + i;
    threadpool_queue_work(second, job_fn, reply_fn, &jobs[i]);
  }
  collect(9);
  gate.release();
  collect(10);
  probe(second, 20);
  probe(first, 21);
  // The second pool's two workers finish theirs in any order between them.
  std::vector<int> got = replied;
  std::sort(got.begin() + 1, got.begin() + 9);
  EXPECT_EQ(got, (std::vector<int>{1, 10, 11, 12, 13, 14, 15, 16, 17, 2, 20, 21}));
}

// Jobs queued from a thread other than the one that made the pool take the
// locked way in; they run, reply and can be cancelled like the others.
TEST_F(Pool, JobsQueuedFromAnotherThread)
{
  threadpool_t *tp = pool(1);
  Gate gate;
  Job blocker, a, b, c;
  blocker.id = 1;
  blocker.gate = &gate;
  a.id = 2;
  b.id = 3;
  c.id = 4;
  threadpool_queue_work(tp, job_fn, reply_fn, &blocker);
  ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
  struct Args {
    threadpool_t *tp;
    Job *a, *b, *c;
    workqueue_entry_t *eb = nullptr;
    std::atomic<bool> done{false};
  } args{tp, &a, &b, &c};
  ASSERT_EQ(spawn_func(
                [](void *p) {
                  auto *x = static_cast<Args *>(p);
                  threadpool_queue_work(x->tp, job_fn, reply_fn, x->a);
                  x->eb = threadpool_queue_work(x->tp, job_fn, reply_fn, x->b);
                  threadpool_queue_work(x->tp, job_fn, reply_fn, x->c);
                  x->done = true;
                },
                &args),
            0);
  ASSERT_TRUE(eventually([&] { return args.done.load(); }));
  EXPECT_EQ(workqueue_entry_cancel(args.eb), &b);
  gate.release();
  collect(3);
  EXPECT_EQ(replied, (std::vector<int>{1, 2, 4}));
  EXPECT_FALSE(b.ran);
}

// A worker that has just counted itself asleep must still be woken by a job
// queued at that moment: jobs queued one at a time, each after a pause of a
// different length (so that some land as workers give up watching and go to
// sleep), are all answered.
TEST_F(Pool, JobsQueuedAsWorkersFallAsleepAreAnswered)
{
  threadpool_t *tp = pool(3);
  std::vector<Job> jobs(400);
  uint64_t spin = 1;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Up to about a hundred microseconds, past the time workers watch.
    const uint64_t until = (i * 7919) % 400000;
    for (uint64_t k = 0; k < until; ++k)
      spin = spin * 6364136223846793005ULL + 1;
    jobs[i].id = int(i);
    threadpool_queue_work(tp, job_fn, reply_fn, &jobs[i]);
    collect(i + 1);
  }
  EXPECT_NE(spin, 0u);
  EXPECT_EQ(replied.size(), jobs.size());
}

struct Counter {
  std::atomic<int> applied{0};
  std::atomic<int> freed{0};
  std::atomic<int> newest_seen{0};
};
Counter counter;

workqueue_reply_t update_fn(void *, void *arg)
{
  counter.applied++;
  counter.newest_seen = *static_cast<int *>(arg);
  delete static_cast<int *>(arg);
  return WQ_RPL_REPLY;
}

void *dup_int(void *arg)
{
  return new int(*static_cast<int *>(arg));
}

void free_int(void *arg)
{
  counter.freed++;
  delete static_cast<int *>(arg);
}

TEST_F(Pool, OnlyTheNewerOfTwoQueuedUpdatesApplies)
{
  counter.applied = 0;
  counter.freed = 0;
  counter.newest_seen = 0;
  threadpool_t *tp = pool(1);
  Gate gate;
  Job blocker;
  blocker.gate = &gate;
  threadpool_queue_work(tp, job_fn, reply_fn, &blocker);
  ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
  int one = 1, two = 2;
  threadpool_queue_update(tp, dup_int, update_fn, free_int, &one);
  threadpool_queue_update(tp, dup_int, update_fn, free_int, &two);
  // The worker is busy with the blocker: the first update's argument was
  // never taken and goes back through the free function.
  EXPECT_EQ(counter.freed.load(), 1);
  gate.release();
  collect(1);
  Job probe;
  probe.id = 9;
  threadpool_queue_work(tp, job_fn, reply_fn, &probe);
  collect(2);
  EXPECT_EQ(counter.applied.load(), 1);
  EXPECT_EQ(counter.newest_seen.load(), 2);
}

TEST_F(Pool, ShutdownReplyStillArrivesAndWorkerStops)
{
  threadpool_t *tp = pool(1);
  Job last;
  last.id = 5;
  last.result = WQ_RPL_SHUTDOWN;
  threadpool_queue_work(tp, job_fn, reply_fn, &last);
  collect(1);
  EXPECT_EQ(replied, std::vector<int>{5});
  ASSERT_TRUE(eventually([&] { return threadpool_n_live_threads_for_test(tp) == 0; }));
  Job orphan;
  threadpool_queue_work(tp, job_fn, reply_fn, &orphan);
  EXPECT_FALSE(wait_readable(rq, 50));
  EXPECT_FALSE(orphan.ran);
}

// A worker may take several waiting jobs at once; when one of them ends the
// worker, the ones it has not run wait again: cancellable, never run, never
// replied to.
TEST_F(Pool, JobsTakenWithAShutdownJobWaitAgain)
{
  threadpool_t *tp = pool(1);
  Gate gate;
  Job blocker;
  blocker.id = 1;
  blocker.gate = &gate;
  threadpool_queue_work(tp, job_fn, reply_fn, &blocker);
  ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
  Job last;
  last.id = 2;
  last.result = WQ_RPL_SHUTDOWN;
  threadpool_queue_work(tp, job_fn, reply_fn, &last);
  std::vector<Job> rest(4);
  std::vector<workqueue_entry_t *> entries;
  for (int i = 0; i < 4; ++i) {
    rest[size_t(i)].id = 10 + i;
    entries.push_back(threadpool_queue_work(tp, job_fn, reply_fn, &rest[size_t(i)]));
  }
  gate.release();
  collect(2);
  EXPECT_EQ(replied, (std::vector<int>{1, 2}));
  ASSERT_TRUE(eventually([&] { return threadpool_n_live_threads_for_test(tp) == 0; }));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(workqueue_entry_cancel(entries[size_t(i)]), &rest[size_t(i)]);
    EXPECT_FALSE(rest[size_t(i)].ran);
  }
}

TEST_F(Pool, LowPriorityWorkIsTakenWhenAlone)
{
  threadpool_t *tp = pool(2);
  Job low;
  low.id = 3;
  threadpool_queue_work_priority(tp, WQ_PRI_LOW, job_fn, reply_fn, &low);
  collect(1);
  EXPECT_EQ(replied, std::vector<int>{3});
}

// Thread starts seen by the failing starters; each test resets it.
std::atomic<int> spawn_calls{0};

int failing_spawn_after_two(void (*fn)(void *), void *arg)
{
  if (spawn_calls++ >= 2)
    return -1;
  return spawn_func(fn, arg);
}

std::atomic<int> states_freed{0};
void free_state(void *)
{
  states_freed++;
}

TEST_F(Pool, FailedStartReleasesThePoolOnlyAfterItsWorkersLeave)
{
  spawn_calls = 0;
  states_freed = 0;
  {
    HookRestore<workqueue_hooks_t> restore(workqueue_hooks());
    workqueue_hooks()->spawn = failing_spawn_after_two;
    EXPECT_EQ(threadpool_new(4, rq, new_state, free_state, nullptr), nullptr);
  }
  // The two started workers and the one that failed to start give their
  // states back; the last worker out frees the pool.
  EXPECT_TRUE(eventually([] { return states_freed.load() == 3; }));
}

int failing_spawn_after_eight(void (*fn)(void *), void *arg)
{
  if (spawn_calls++ >= 8)
    return -1;
  return spawn_func(fn, arg);
}

// Counted without ordering, so that nothing but the pool's own lock orders
// the leaving workers (the thread checker then sees any touch of a pool that
// another worker may already have freed).
std::atomic<int> states_freed_unordered{0};
void free_state_unordered(void *)
{
  states_freed_unordered.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(Pool, LeavingWorkersOfAFailedStartDoNotTouchTheFreedPool)
{
  spawn_calls = 0;
  states_freed_unordered = 0;
  {
    HookRestore<workqueue_hooks_t> restore(workqueue_hooks());
    workqueue_hooks()->spawn = failing_spawn_after_eight;
    EXPECT_EQ(threadpool_new(9, rq, new_state, free_state_unordered, nullptr), nullptr);
  }
  EXPECT_TRUE(eventually([] { return states_freed_unordered.load() == 9; }));
}

TEST_F(Pool, ThreadCountLimits)
{
  EXPECT_EQ(threadpool_new(-1, rq, new_state, nullptr, nullptr), nullptr);
  threadpool_t *none = pool(0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(threadpool_n_live_threads_for_test(none), 0);
}

TEST_F(Pool, ReplyEventRunsRepliesFromTheLoop)
{
  zub_libevent_initialize(nullptr);
  threadpool_t *tp = pool(2);
  static int batches;
  batches = 0;
  ASSERT_EQ(threadpool_register_reply_event(tp, [](threadpool_t *) { ++batches; }), 0);
  Job j;
  j.id = 7;
  threadpool_queue_work(tp, job_fn, reply_fn, &j);
  while (replied.empty())
    (void)zub_libevent_run_event_loop(zub_libevent_get_base(), 1);
  EXPECT_EQ(replied, std::vector<int>{7});
  EXPECT_GE(batches, 1);
  zub_libevent_free_all();
}

}  // namespace
