#pragma once
// Threads, condition variables, thread-local slots and the processor count.
// Mutexes are in lib/lock/compat_mutex.h.

#include <pthread.h>
#include <sys/time.h>

#include "lib/lock/compat_mutex.h"
#include "lib/malloc/malloc.h"

// Once per process: prepares the thread attributes and records the caller as
// the main thread. Later calls do nothing.
void zub_threads_init(void);

// Runs func(data) on a new detached thread that has every signal blocked.
// Returns 0, or -1 when the thread could not be started.
[[nodiscard]] int spawn_func(void (*func)(void *), void *data);
// Ends the calling thread.
[[noreturn]] void spawn_exit(void);

unsigned long zub_get_thread_id(void);
// Records the calling thread as the main thread.
void set_main_thread(void);
// 1 when the caller is the recorded main thread, else 0.
int in_main_thread(void);

// A condition variable timed on the monotonic clock.
struct zub_cond_t {
  pthread_cond_t cond;
};

// 0, or -1 when the condition could not be set up.
[[nodiscard]] int zub_cond_init(zub_cond_t *cond);
// Null (after a bug report) when the condition could not be set up.
[[nodiscard]] zub_cond_t *zub_cond_new(void);
void zub_cond_uninit(zub_cond_t *cond);
// Accepts null.
void zub_cond_free_(zub_cond_t *cond);
#define zub_cond_free(c) FREE_AND_NULL(zub_cond_free_, (c))

// Waits on `cond`, releasing `mutex` (held by the caller) while waiting.
// `timeout` is relative; null waits without limit. Returns 0 when woken,
// 1 on time-out, -1 on error. Callers re-check their predicate: wake-ups
// may be spurious.
int zub_cond_wait(zub_cond_t *cond, zub_mutex_t *mutex, const struct timeval *timeout);
void zub_cond_signal_one(zub_cond_t *cond);
void zub_cond_signal_all(zub_cond_t *cond);

// One value per thread, without destructor.
struct zub_threadlocal_t {
  pthread_key_t key;
};

// 0, or -1 when no key is available.
[[nodiscard]] int zub_threadlocal_init(zub_threadlocal_t *threadlocal);
void zub_threadlocal_destroy(zub_threadlocal_t *threadlocal);
// The calling thread's value; null if it never set one.
void *zub_threadlocal_get(zub_threadlocal_t *threadlocal);
void zub_threadlocal_set(zub_threadlocal_t *threadlocal, void *value);

// Usable processors, computed once (capped at 16); -1 when unknown.
int compute_num_cpus(void);
