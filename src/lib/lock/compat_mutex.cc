#include "lib/lock/compat_mutex.h"

#include "lib/err/raw_assert.h"
#include "lib/malloc/malloc.h"

namespace {

pthread_mutexattr_t attr_recursive;
// Plain mutexes guard short stretches (the worker pool's queues): a thread
// that finds one taken spins a little before it sleeps, since sleeping and
// being woken cost far more than the wait.
pthread_mutexattr_t attr_plain;
pthread_once_t attr_once = PTHREAD_ONCE_INIT;

void make_attrs(void)
{
  if (pthread_mutexattr_init(&attr_recursive) != 0 ||
      pthread_mutexattr_settype(&attr_recursive, PTHREAD_MUTEX_RECURSIVE) != 0 ||
      pthread_mutexattr_init(&attr_plain) != 0)
    zub_raw_require_unreached_msg("Error creating a mutex.");
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  (void)pthread_mutexattr_settype(&attr_plain, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
}

}  // namespace

void zub_locking_init(void)
{
  // pthread_once: two threads making their first mutex together must not
  // both initialise the attribute.
  pthread_once(&attr_once, make_attrs);
}

void zub_mutex_init(zub_mutex_t *m)
{
  zub_raw_require(m);
  zub_locking_init();
  if (pthread_mutex_init(&m->mutex, &attr_recursive) != 0)
    zub_raw_require_unreached_msg("Error creating a mutex.");
}

void zub_mutex_init_nonrecursive(zub_mutex_t *m)
{
  zub_raw_require(m);
  zub_locking_init();
  if (pthread_mutex_init(&m->mutex, &attr_plain) != 0)
    zub_raw_require_unreached_msg("Error creating a mutex.");
}

zub_mutex_t *zub_mutex_new(void)
{
  zub_mutex_t *m = zub_new_zero<zub_mutex_t>();
  zub_mutex_init(m);
  return m;
}

zub_mutex_t *zub_mutex_new_nonrecursive(void)
{
  zub_mutex_t *m = zub_new_zero<zub_mutex_t>();
  zub_mutex_init_nonrecursive(m);
  return m;
}

void zub_mutex_acquire(zub_mutex_t *m)
{
  zub_raw_require(m);
  if (__builtin_expect(pthread_mutex_lock(&m->mutex) != 0, 0))
    zub_raw_require_unreached_msg("Error locking a mutex.");
}

void zub_mutex_release(zub_mutex_t *m)
{
  zub_raw_require(m);
  if (__builtin_expect(pthread_mutex_unlock(&m->mutex) != 0, 0))
    zub_raw_require_unreached_msg("Error unlocking a mutex.");
}

void zub_mutex_uninit(zub_mutex_t *m)
{
  zub_raw_require(m);
  if (pthread_mutex_destroy(&m->mutex) != 0)
    zub_raw_require_unreached_msg("Error destroying a mutex.");
}

void zub_mutex_free_(zub_mutex_t *m)
{
  if (!m)
    return;
  zub_mutex_uninit(m);
  zub_free_(m);
}
