/*
 * Checks the mutex wrapper for recursion, exclusion between threads and the way misuse ends the
 * process. Ownership is observed with direct trylock calls on the wrapped pthread mutex, from a
 * second thread where the recursive kind is tested.
 */
#include "lib/lock/compat_mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// Whether a thread other than the owner can take the lock right now.
bool lockable_elsewhere(zub_mutex_t *m)
{
  bool got = false;
  // The trial needs its own thread, because the owner of a recursive mutex could simply take it
  // again. The same thread also unlocks it, and the join makes got readable.
  std::thread t([&] {
    got = pthread_mutex_trylock(&m->mutex) == 0;
    if (got)
      pthread_mutex_unlock(&m->mutex);
  });
  t.join();
  return got;
}

}  // namespace

TEST(Mutex, RecursiveCountsEveryAcquire)
{
  zub_mutex_t *m = zub_mutex_new();
  zub_mutex_acquire(m);
  zub_mutex_acquire(m);
  zub_mutex_release(m);
  // Two acquires and one release leave the mutex held.
  EXPECT_FALSE(lockable_elsewhere(m));
  zub_mutex_release(m);
  EXPECT_TRUE(lockable_elsewhere(m));
  zub_mutex_free(m);
  EXPECT_EQ(m, nullptr);
  zub_mutex_free_(nullptr);
}

TEST(Mutex, NonrecursiveIsPlain)
{
  zub_mutex_t m;
  zub_mutex_init_nonrecursive(&m);
  zub_mutex_acquire(&m);
  // A recursive mutex would let its owner in here; a plain one reports EBUSY.
  EXPECT_EQ(pthread_mutex_trylock(&m.mutex), EBUSY);
  zub_mutex_release(&m);
  zub_mutex_uninit(&m);
}

TEST(Mutex, ExcludesOtherThreads)
{
  zub_mutex_t m;
  zub_mutex_init(&m);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        zub_mutex_acquire(&m);
        // Unguarded increments could be lost, and the total would fall short of 4 × 20000.
        ++counter;
        zub_mutex_release(&m);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, 80000);
  zub_mutex_uninit(&m);
}

TEST(MutexDeath, FailuresAreRawAssertions)
{
  EXPECT_DEATH(zub_mutex_acquire(nullptr), "Raw assertion failed at .*: m\n");
  EXPECT_DEATH(zub_mutex_release(nullptr), "Raw assertion failed at .*: m\n");
  EXPECT_DEATH(zub_mutex_uninit(nullptr), "Raw assertion failed at .*: m\n");
  // A recursive mutex knows its owner, so releasing one we do not hold fails.
  EXPECT_DEATH(
      {
        zub_mutex_t m;
        zub_mutex_init(&m);
        zub_mutex_release(&m);
      },
      "Raw assertion failed at .*: 0\nError unlocking a mutex.\n");
}
