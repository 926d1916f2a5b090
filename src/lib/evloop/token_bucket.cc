/*
 * Meters reading and writing with two token levels that share one rate, burst and refill stamp.
 * The caller passes in the current stamp: token_bucket_rw_refill turns the time since the last
 * refill into whole steps and adds tokens, and the dec functions spend them. A level may fall
 * below zero, and that debt must be refilled before the bucket counts as non-empty. The return
 * values report only changes between empty and non-empty, so a caller can stop or resume traffic
 * on them.
 */
#include "lib/evloop/token_bucket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "lib/log/util_bug.h"
#include "lib/time/compat_time.h"

namespace {
constexpr uint32_t TICKS_PER_STEP = 16;
// A stamp this far behind the last refill is a clock step backwards.
constexpr uint32_t BACKWARDS_WINDOW = 300000;

// Tokens per second times units per step, read as milliseconds and divided by 1000, gives tokens
// per step: 1000000 per second is about 16777. A low rate such as 10 would come out as 0 and never
// refill, so the least is 1.
uint32_t rate_per_sec_to_rate_per_step(uint32_t rate)
{
  const uint64_t units = uint64_t(rate) * TICKS_PER_STEP;
  const uint32_t val = uint32_t(monotime_coarse_stamp_units_to_approx_msec(units) / 1000);
  return val ? val : 1;
}
}  // namespace

void token_bucket_cfg_init(token_bucket_cfg_t *cfg, uint32_t rate, uint32_t burst)
{
  zub_expect(rate > 0);
  zub_expect(burst > 0);
  // Levels are signed 32-bit values, so a larger burst could not be stored.
  if (burst > INT32_MAX)
    burst = INT32_MAX;
  cfg->rate = rate;
  cfg->burst = int32_t(burst);
}

void token_bucket_raw_reset(token_bucket_raw_t *bucket, const token_bucket_cfg_t *cfg)
{
  bucket->bucket = cfg->burst;
}

void token_bucket_raw_adjust(token_bucket_raw_t *bucket, const token_bucket_cfg_t *cfg)
{
  // A lower burst trims the level at once, while a higher one adds no tokens.
  bucket->bucket = std::min(bucket->bucket, cfg->burst);
}

int token_bucket_raw_refill_steps(token_bucket_raw_t *bucket, const token_bucket_cfg_t *cfg,
                                  uint32_t elapsed_steps)
{
  // A zero rate can only come from a direct cfg_init(0, ...): no refill.
  if (cfg->rate == 0)
    return 0;
  const int was_empty = bucket->bucket <= 0;
  // Needs 64 bits, since a deep debt makes the gap larger than an int32_t. The level must not
  // exceed the burst, or the unsigned cast below would make the gap huge; token_bucket_raw_adjust
  // keeps that true after a configuration change.
  const int64_t gap = int64_t(cfg->burst) - bucket->bucket;
  // Compares by division so that a long absence simply fills the bucket. With burst 1000, level
  // 400 and rate 100 the gap is 6 steps: 6 steps add 600 and reach 1000 exactly, and 7 take this
  // branch.
  if (uint64_t(gap) / cfg->rate < elapsed_steps)
    bucket->bucket = cfg->burst;
  else
    bucket->bucket = int32_t(bucket->bucket + int64_t(uint64_t(elapsed_steps) * cfg->rate));
  return was_empty && bucket->bucket > 0;
}

int token_bucket_raw_dec(token_bucket_raw_t *bucket, ssize_t n)
{
  if (zub_bug_if(n < 0))
    return 0;
  // Spending 100 or 150 from a level of 100 returns 1; spending more from the resulting 0 or -50
  // returns 0.
  const int becomes_empty = bucket->bucket > 0 && n >= bucket->bucket;
  // Saturate rather than wrap: a huge write must not turn the level positive.
  const int64_t level = int64_t(bucket->bucket) - int64_t(std::min<ssize_t>(n, INT64_MAX / 2));
  bucket->bucket = int32_t(std::max<int64_t>(level, INT32_MIN));
  return becomes_empty;
}

void token_bucket_rw_init(token_bucket_rw_t *bucket, uint32_t rate, uint32_t burst,
                          uint32_t now_ts)
{
  memset(bucket, 0, sizeof(*bucket));
  // Must precede the reset, which fills both levels from the burst stored here.
  token_bucket_rw_adjust(bucket, rate, burst);
  token_bucket_rw_reset(bucket, now_ts);
}

void token_bucket_rw_adjust(token_bucket_rw_t *bucket, uint32_t rate, uint32_t burst)
{
  token_bucket_cfg_init(&bucket->cfg, rate_per_sec_to_rate_per_step(rate), burst);
  token_bucket_raw_adjust(&bucket->read_bucket, &bucket->cfg);
  token_bucket_raw_adjust(&bucket->write_bucket, &bucket->cfg);
}

void token_bucket_rw_reset(token_bucket_rw_t *bucket, uint32_t now_ts)
{
  token_bucket_raw_reset(&bucket->read_bucket, &bucket->cfg);
  token_bucket_raw_reset(&bucket->write_bucket, &bucket->cfg);
  bucket->last_refilled_at_timestamp = now_ts;
}

int token_bucket_rw_refill(token_bucket_rw_t *bucket, uint32_t now_ts)
{
  // Unsigned subtraction survives a wrap of the stamp: from 0xFFFFFFF0 to 0x10 is 32 units, or 2
  // steps.
  const uint32_t elapsed = now_ts - bucket->last_refilled_at_timestamp;
  // A stamp 5 units behind gives 2^32 - 5, which lands here. The stored stamp stays, so refills
  // resume once the clock has passed it.
  if (elapsed > UINT32_MAX - BACKWARDS_WINDOW)
    return 0;
  const uint32_t steps = elapsed / TICKS_PER_STEP;
  // Leaves the stamp alone, so frequent calls still add up to a full step.
  if (!steps)
    return 0;
  int flags = 0;
  if (token_bucket_raw_refill_steps(&bucket->read_bucket, &bucket->cfg, steps))
    flags |= 1;
  if (token_bucket_raw_refill_steps(&bucket->write_bucket, &bucket->cfg, steps))
    flags |= 2;
  bucket->last_refilled_at_timestamp = now_ts;
  return flags;
}

int token_bucket_rw_dec_read(token_bucket_rw_t *bucket, ssize_t n)
{
  return token_bucket_raw_dec(&bucket->read_bucket, n);
}

int token_bucket_rw_dec_write(token_bucket_rw_t *bucket, ssize_t n)
{
  return token_bucket_raw_dec(&bucket->write_bucket, n);
}

int token_bucket_rw_dec(token_bucket_rw_t *bucket, ssize_t n_read, ssize_t n_written)
{
  // Both levels are charged whatever the first result is, so one call can return 3.
  int flags = 0;
  if (token_bucket_rw_dec_read(bucket, n_read))
    flags |= 1;
  if (token_bucket_rw_dec_write(bucket, n_written))
    flags |= 2;
  return flags;
}
