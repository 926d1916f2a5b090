#pragma once
// Pieces of lib/thread exposed to its tests.

#include <sys/time.h>
#include <time.h>

// The absolute monotonic deadline of a wait of `timeout` starting at `now`.
void zub_cond_deadline(const struct timespec *now, const struct timeval *timeout,
                       struct timespec *deadline);

// The processor count from the configured and online counts (negative:
// unknown), with the notices of compute_num_cpus; nothing is cached.
int compute_num_cpus_impl(long conf, long onln);
