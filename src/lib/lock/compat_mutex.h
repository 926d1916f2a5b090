#pragma once
// Mutexes over POSIX threads. Every failure ends the process through the raw
// assertion path: these locks guard the logger, so reporting through it is
// not an option.

#include <pthread.h>

#include "lib/malloc/malloc.h"

struct zub_mutex_t {
  pthread_mutex_t mutex;
};

// Makes the shared recursive attribute; safe to call any number of times.
void zub_locking_init(void);

// Initialise `m` as recursive (the same thread may lock it again) or plain.
void zub_mutex_init(zub_mutex_t *m);
void zub_mutex_init_nonrecursive(zub_mutex_t *m);
// Allocated and initialised as above; never null. Free with zub_mutex_free().
[[nodiscard]] zub_mutex_t *zub_mutex_new(void);
[[nodiscard]] zub_mutex_t *zub_mutex_new_nonrecursive(void);

void zub_mutex_acquire(zub_mutex_t *m);
void zub_mutex_release(zub_mutex_t *m);
// Destroys a mutex set up with zub_mutex_init*; the memory stays the caller's.
void zub_mutex_uninit(zub_mutex_t *m);
// Uninitialises and frees a mutex from zub_mutex_new*; accepts null.
void zub_mutex_free_(zub_mutex_t *m);
#define zub_mutex_free(m) FREE_AND_NULL(zub_mutex_free_, (m))

