/*
 * Decides whether a byte string was seen before by looking up its SHA-256 digest in a map from
 * digest to last-seen time. The public calls read the clock and hand over to the internal ones,
 * which take the time as an argument. Recording a string also attempts a scrub, so the map is
 * trimmed without a timer of its own.
 */
#include "feature/hs_common/replaycache.h"

#include "feature/hs_common/replaycache_internal.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

replaycache_t *replaycache_new(time_t horizon, time_t interval)
{
  if (horizon < 0) {
    log_info(LD_BUG, "replaycache_new() called with negative horizon parameter");
    return nullptr;
  }
  if (interval < 0) {
    log_info(LD_BUG, "replaycache_new() called with negative interval parameter");
    interval = 0;
  }
  auto *r = zub_new_zero<replaycache_t>();
  r->scrub_interval = interval;
  r->scrubbed = 0;
  r->horizon = horizon;
  r->digests_seen = digest256map_new();
  return r;
}

void replaycache_free_(replaycache_t *r)
{
  if (!r) {
    log_info(LD_BUG, "replaycache_free() called on NULL");
    return;
  }
  if (r->digests_seen)
    digest256map_free(r->digests_seen, zub_free_);
  zub_free(r);
}

void replaycache_scrub_if_needed_internal(time_t present, replaycache_t *r)
{
  if (!r || !r->digests_seen) {
    log_info(LD_BUG,
             "replaycache_scrub_if_needed_internal() called with stupid parameters; please fix "
             "this.");
    return;
  }
  // A zero scrubbed lets the first scrub through whatever the interval. If the clock steps back,
  // the difference is negative and also below the interval, so scrubbing waits until time catches
  // up.
  if (r->scrubbed > 0 && present - r->scrubbed < r->scrub_interval)
    return;
  // Nothing expires without a horizon.
  if (r->horizon == 0)
    return;
  DIGEST256MAP_FOREACH (r->digests_seen, digest, time_t *, seen) {
    // With a horizon of 3600 and present at 10000, an entry last seen at 6399 goes and one at 6400
    // stays, the same bound as in the replay test.
    if (*seen < present - r->horizon) {
      MAP_DEL_CURRENT(digest);
      zub_free(seen);
    }
  }
  MAP_FOREACH_END;
  if (r->scrubbed < present)
    r->scrubbed = present;
}

int replaycache_add_and_test_internal(time_t present, replaycache_t *r, const void *data,
                                      size_t len, time_t *elapsed)
{
  if (present <= 0 || !r || !data || len == 0) {
    log_info(LD_BUG,
             "replaycache_add_and_test_internal() called with stupid parameters; please fix "
             "this.");
    return 0;
  }
  uint8_t digest[DIGEST256_LEN];
  zub_require(crypto_digest256(reinterpret_cast<char *>(digest), static_cast<const char *>(data),
                               len, DIGEST_SHA256) == 0);
  int replay = 0;
  if (auto *seen = static_cast<time_t *>(digest256map_get(r->digests_seen, digest))) {
    // An expired entry stays in the map until a scrub reaches it, so being found is not enough:
    // its age decides.
    if (r->horizon == 0 || *seen >= present - r->horizon) {
      replay = 1;
      // Written for a replay alone; otherwise the caller's variable keeps its old value.
      if (elapsed)
        *elapsed = *seen <= present ? present - *seen : 0;
    }
    // Seen again: an expired entry comes back to life; a time ahead of
    // ours (the clock stepped back) is kept.
    if (*seen < present)
      *seen = present;
  } else {
    auto *when = zub_new_zero<time_t>();
    *when = present;
    digest256map_set(r->digests_seen, digest, when);
  }
  replaycache_scrub_if_needed_internal(present, r);
  return replay;
}

int replaycache_add_and_test(replaycache_t *r, const void *data, size_t len)
{
  return replaycache_add_and_test_internal(time(nullptr), r, data, len, nullptr);
}

int replaycache_add_test_and_elapsed(replaycache_t *r, const void *data, size_t len,
                                     time_t *elapsed_out)
{
  return replaycache_add_and_test_internal(time(nullptr), r, data, len, elapsed_out);
}

void replaycache_scrub_if_needed(replaycache_t *r)
{
  replaycache_scrub_if_needed_internal(time(nullptr), r);
}
