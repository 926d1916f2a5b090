#include "lib/thread/threads.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads_internal.h"

namespace {

pthread_attr_t attr_detached;
pthread_once_t threads_once = PTHREAD_ONCE_INIT;
std::atomic<int> threads_initialized{0};
// Read from any thread; written by set_main_thread.
std::atomic<unsigned long> main_thread_id{0};

struct spawn_record_t {
  void (*func)(void *);
  void *data;
};

void threads_init_once(void)
{
  zub_locking_init();
  const int ret1 = pthread_attr_init(&attr_detached);
  zub_require(ret1 == 0);
  const int ret2 = pthread_attr_setdetachstate(&attr_detached, PTHREAD_CREATE_DETACHED);
  zub_require(ret2 == 0);
  threads_initialized.store(1);
  set_main_thread();
}

void *zub_pthread_helper_fn(void *arg)
{
  // Signals belong to the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  auto *rec = static_cast<spawn_record_t *>(arg);
  void (*func)(void *) = rec->func;
  void *data = rec->data;
  zub_free_(rec);
  func(data);
  spawn_exit();
}

}  // namespace

void zub_threads_init(void)
{
  pthread_once(&threads_once, threads_init_once);
}

int spawn_func(void (*func)(void *), void *data)
{
  if (!threads_initialized.load())
    zub_threads_init();
  auto *rec = static_cast<spawn_record_t *>(zub_malloc_(sizeof(spawn_record_t)));
  rec->func = func;
  rec->data = data;
  // The new thread inherits our mask: block everything around the creation
  // so no signal reaches it before its start routine runs.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int r = pthread_create(&thread, &attr_detached, zub_pthread_helper_fn, rec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) {
    zub_free_(rec);
    return -1;
  }
  return 0;
}

void spawn_exit(void)
{
  pthread_exit(nullptr);
}

unsigned long zub_get_thread_id(void)
{
  return (unsigned long)pthread_self();
}

void set_main_thread(void)
{
  main_thread_id.store(zub_get_thread_id());
}

int in_main_thread(void)
{
  return main_thread_id.load() == zub_get_thread_id();
}

int zub_cond_init(zub_cond_t *cond)
{
  *cond = zub_cond_t{};
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0)
    return -1;
  int r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (r == 0)
    r = pthread_cond_init(&cond->cond, &attr);
  pthread_condattr_destroy(&attr);
  return r == 0 ? 0 : -1;
}

zub_cond_t *zub_cond_new(void)
{
  zub_cond_t *cond = zub_new_zero<zub_cond_t>();
  if (zub_bug_if(zub_cond_init(cond)<0)) {
    zub_free_(cond);
    return nullptr;
  }
  return cond;
}

void zub_cond_uninit(zub_cond_t *cond)
{
  const int r = pthread_cond_destroy(&cond->cond);
  if (r != 0)
    log_warn(LD_GENERAL, "Error freeing condition: %s", strerror(r));
}

void zub_cond_free_(zub_cond_t *cond)
{
  if (!cond)
    return;
  zub_cond_uninit(cond);
  zub_free_(cond);
}

void zub_cond_deadline(const struct timespec *now, const struct timeval *timeout,
                       struct timespec *deadline)
{
  long usec = long(timeout->tv_usec) + now->tv_nsec / 1000;
  deadline->tv_sec = now->tv_sec + timeout->tv_sec;
  if (usec > 999999) {
    ++deadline->tv_sec;
    usec -= 1000000;
  }
  deadline->tv_nsec = usec * 1000;
}

int zub_cond_wait(zub_cond_t *cond, zub_mutex_t *mutex, const struct timeval *timeout)
{
  if (!timeout) {
    for (;;) {
      const int r = pthread_cond_wait(&cond->cond, &mutex->mutex);
      if (r == EINTR)
        continue;
      return r == 0 ? 0 : -1;
    }
  }
  for (;;) {
    // Interrupted waits recompute the deadline from a fresh reading.
    struct timespec now, deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &now) < 0)
      return -1;
    zub_cond_deadline(&now, timeout, &deadline);
    const int r = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
    switch (r) {
      case 0:
        return 0;
      case ETIMEDOUT:
        return 1;
      case EINTR:
        continue;
      default:
        return -1;
    }
  }
}

void zub_cond_signal_one(zub_cond_t *cond)
{
  pthread_cond_signal(&cond->cond);
}

void zub_cond_signal_all(zub_cond_t *cond)
{
  pthread_cond_broadcast(&cond->cond);
}

int zub_threadlocal_init(zub_threadlocal_t *threadlocal)
{
  return pthread_key_create(&threadlocal->key, nullptr) == 0 ? 0 : -1;
}

void zub_threadlocal_destroy(zub_threadlocal_t *threadlocal)
{
  pthread_key_delete(threadlocal->key);
  *threadlocal = zub_threadlocal_t{};
}

void *zub_threadlocal_get(zub_threadlocal_t *threadlocal)
{
  return pthread_getspecific(threadlocal->key);
}

void zub_threadlocal_set(zub_threadlocal_t *threadlocal, void *value)
{
  const int err = pthread_setspecific(threadlocal->key, value);
  zub_require(err == 0);
}
