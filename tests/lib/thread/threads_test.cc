/*
 * Exercises mutexes, condition variables, thread spawning, main-thread detection, thread-local
 * slots and the processor count. Several tests pass a result between threads through one small
 * handoff object: the worker posts a value under the lock, and the waiter sleeps until the flag is
 * set. Deadline arithmetic and the processor-count rule are checked as plain functions with given
 * inputs, apart from the real clock and machine. The case that needs a process without thread
 * setup runs in a child and reports through its exit code.
 */
#include "lib/thread/threads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "lib/thread/threads_internal.h"

namespace {

// A one-shot handoff between two threads built on the primitives under test.
struct Handoff {
  // Guards `done` and `value`, and is the mutex handed to the condition wait.
  zub_mutex_t lock;
  zub_cond_t cond;
  bool done = false;
  int value = 0;

  Handoff()
  {
    zub_mutex_init(&lock);
    EXPECT_EQ(zub_cond_init(&cond), 0);
  }
  ~Handoff()
  {
    zub_cond_uninit(&cond);
    zub_mutex_uninit(&lock);
  }
  void post(int v)
  {
    // The value and flag change under the lock, so a waiter cannot test `done` and then miss the
    // signal before it sleeps.
    zub_mutex_acquire(&lock);
    value = v;
    done = true;
    zub_cond_signal_all(&cond);
    zub_mutex_release(&lock);
  }
  // Waits without limit for post(); returns the last wait's result.
  int wait()
  {
    zub_mutex_acquire(&lock);
    int r = 0;
    // Testing `done` first covers a post that came before the wait; looping covers spurious
    // wake-ups. A nonzero result ends the loop too.
    while (!done && r == 0)
      r = zub_cond_wait(&cond, &lock, nullptr);
    zub_mutex_release(&lock);
    return r;
  }
};

}  // namespace

TEST(Cond, TimedWaitWithoutSignalTimesOut)
{
  Handoff h;
  const struct timeval half_second = {0, 500000};
  zub_mutex_acquire(&h.lock);
  int r;
  // Only a spurious wake-up returns 0 early; wait again then.
  while ((r = zub_cond_wait(&h.cond, &h.lock, &half_second)) == 0) {
  }
  zub_mutex_release(&h.lock);
  EXPECT_EQ(r, 1);
}

TEST(Cond, UntimedWaitReturnsAfterSignal)
{
  Handoff h;
  std::thread t([&] { h.post(7); });
  EXPECT_EQ(h.wait(), 0);
  // Readable without the lock: wait() saw `done` under it, and nothing is posted afterwards.
  EXPECT_EQ(h.value, 7);
  // The thread must be joined before it is destroyed, or std::thread ends the process.
  t.join();
}

TEST(Cond, DeadlineCarriesMicroseconds)
{
  struct Case {
    struct timespec now;
    struct timeval timeout;
    struct timespec deadline;
  };
  // Columns are now, timeout and deadline. In the third row 999999 us + 1 us makes a full second,
  // so 100 + 2 + 1 = 103 s and no nanoseconds.
  const Case cases[] = {
      {{100, 0}, {0, 500000}, {100, 500000000}},
      {{100, 600000999}, {0, 500000}, {101, 100000000}},  // sub-microsecond part dropped
      {{100, 999999999}, {2, 1}, {103, 0}},
      {{100, 400000000}, {0, 600000}, {101, 0}},
      {{100, 400000000}, {0, 599999}, {100, 999999000}},
      {{5, 0}, {0, 0}, {5, 0}},
  };
  for (const Case &c : cases) {
    struct timespec d;
    zub_cond_deadline(&c.now, &c.timeout, &d);
    EXPECT_EQ(d.tv_sec, c.deadline.tv_sec) << c.now.tv_sec << "." << c.now.tv_nsec;
    EXPECT_EQ(d.tv_nsec, c.deadline.tv_nsec) << c.now.tv_sec << "." << c.now.tv_nsec;
  }
}

TEST(Cond, NewAndFree)
{
  zub_cond_t *c = zub_cond_new();
  ASSERT_NE(c, nullptr);
  zub_cond_free(c);
  // Freeing through zub_cond_free also clears the caller's pointer.
  EXPECT_EQ(c, nullptr);
  zub_cond_free_(nullptr);
}

TEST(Threads, SpawnedThreadBlocksEverySignal)
{
  Handoff h;
  ASSERT_EQ(spawn_func(
                [](void *arg) {
                  sigset_t mask;
                  // A null new set makes this call only read the current mask.
                  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                  int blocked = 0;
                  // Each blocked signal adds 1, so all seven give the 7 expected below.
                  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD})
                    blocked += sigismember(&mask, sig);
                  static_cast<Handoff *>(arg)->post(blocked);
                },
                &h),
            0);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.value, 7);
}

// The child exits with 3 if spawning fails and 4 if the answers are wrong. The original thread
// must see 1 and the spawned one must post 0, without an explicit init call.
TEST(ThreadsDeath, SpawnBeforeInitRecordsMainThread)
{
  // A fresh process, so nothing has set up threads yet.
  EXPECT_EXIT(
      {
        Handoff h;
        if (spawn_func([](void *arg) { static_cast<Handoff *>(arg)->post(in_main_thread()); },
                       &h) != 0)
          _exit(3);
        h.wait();
        _exit(in_main_thread() == 1 && h.value == 0 ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Threads, MainThreadIsTheRecordedOne)
{
  zub_threads_init();
  set_main_thread();
  EXPECT_EQ(in_main_thread(), 1);
  int other = -1;
  std::thread t([&] { other = in_main_thread(); });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(zub_get_thread_id(), (unsigned long)pthread_self());
}

TEST(Threads, ThreadLocalValuesArePerThread)
{
  zub_threadlocal_t tl;
  ASSERT_EQ(zub_threadlocal_init(&tl), 0);
  int mine = 1, theirs = 2;
  EXPECT_EQ(zub_threadlocal_get(&tl), nullptr);
  zub_threadlocal_set(&tl, &mine);
  // Starts non-null, so finding null later proves that the new thread read an empty slot.
  void *seen_before = &mine, *seen_after = nullptr;
  std::thread t([&] {
    seen_before = zub_threadlocal_get(&tl);
    zub_threadlocal_set(&tl, &theirs);
    seen_after = zub_threadlocal_get(&tl);
  });
  t.join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  EXPECT_EQ(zub_threadlocal_get(&tl), &mine);
  zub_threadlocal_destroy(&tl);
}

TEST(Threads, ProcessorCount)
{
  struct Case {
    long conf, onln;
    int expected;
  };
  // The online count wins when both are usable, a -1 there falls back to the configured count, and
  // results stop at 16. A count of 0 gives -1. So does 2147483647, while one less is still
  // accepted and capped.
  const Case cases[] = {
      {64, 64, 16}, {8, 4, 4},    {4, 4, 4},   {16, 16, 16}, {17, 17, 16}, {8, -1, 8},
      {-1, 6, 6},   {-1, -1, -1}, {0, 0, -1},  {4, 0, -1},   {0, 4, -1},
      {-1, 2147483647L, -1},      {-1, 2147483646L, 16},
  };
  for (const Case &c : cases)
    EXPECT_EQ(compute_num_cpus_impl(c.conf, c.onln), c.expected) << c.conf << "/" << c.onln;
  const int n = compute_num_cpus();
  EXPECT_TRUE(n == -1 || (n >= 1 && n <= 16)) << n;
  EXPECT_EQ(compute_num_cpus(), n);
}
