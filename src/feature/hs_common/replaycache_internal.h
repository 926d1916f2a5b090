#pragma once
// The replay cache at a given present time.

#include <cstddef>
#include <ctime>

#include "feature/hs_common/replaycache.h"

int replaycache_add_and_test_internal(time_t present, replaycache_t *r, const void *data,
                                      size_t len, time_t *elapsed);
void replaycache_scrub_if_needed_internal(time_t present, replaycache_t *r);
