/*
 * Checks token bucket arithmetic with hand-picked timestamps, so no test reads a clock. A read and
 * a write bucket share one rate and burst; spending may push a level below zero, and refills add
 * whole steps up to the burst. Decrement returns 1 when it empties a bucket that held tokens,
 * refill when it lifts one out of empty.
 */
#include "lib/evloop/token_bucket.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(TokenBucket, RatePerStepConversion)
{
  const struct {
    uint32_t per_sec, per_step;
  } cases[] = {{1000000, 16789}, {1000, 16}, {59, 1}, {1, 1}, {0, 1}};
  for (const auto &c : cases) {
    token_bucket_rw_t b;
    token_bucket_rw_init(&b, c.per_sec, 100, 0);
    // The per-step rate never drops below one token, even for zero per second.
    EXPECT_EQ(b.cfg.rate, c.per_step) << c.per_sec;
  }
}

TEST(TokenBucket, SpendRefillAndCross)
{
  token_bucket_rw_t b;
  token_bucket_rw_init(&b, 1000, 5000, 100);
  EXPECT_EQ(b.read_bucket.bucket, 5000);
  EXPECT_EQ(b.write_bucket.bucket, 5000);
  EXPECT_EQ(b.cfg.rate, 16u);

  EXPECT_EQ(token_bucket_rw_dec_read(&b, 6000), 1);
  EXPECT_EQ(b.read_bucket.bucket, -1000);
  // A step is 16 timestamp units, so 1600 units give 100 steps of 16 tokens: -1000 + 1600 = 600.
  EXPECT_EQ(token_bucket_rw_refill(&b, 100 + 16 * 100), 1);
  EXPECT_EQ(b.read_bucket.bucket, 600);
  EXPECT_EQ(b.write_bucket.bucket, 5000);
  EXPECT_EQ(token_bucket_rw_refill(&b, 100 + 16 * 100), 0);
  EXPECT_EQ(b.read_bucket.bucket, 600);
}

TEST(TokenBucket, PartialStepsAndBackwardsClock)
{
  token_bucket_rw_t b;
  token_bucket_rw_init(&b, 1000, 5000, 1000);
  (void)token_bucket_rw_dec(&b, 1000, 1000);
  EXPECT_EQ(token_bucket_rw_refill(&b, 1015), 0);
  EXPECT_EQ(b.last_refilled_at_timestamp, 1000u);
  // 31 units hold one whole step, so 4000 becomes 4016. The stamp still moves to 1031, dropping
  // the 15 units left over.
  EXPECT_EQ(token_bucket_rw_refill(&b, 1031), 0);
  EXPECT_EQ(b.read_bucket.bucket, 4016);
  EXPECT_EQ(b.last_refilled_at_timestamp, 1031u);

  // Slightly backwards: kept as is until time catches up.
  EXPECT_EQ(token_bucket_rw_refill(&b, 1030), 0);
  EXPECT_EQ(b.read_bucket.bucket, 4016);
  EXPECT_EQ(b.last_refilled_at_timestamp, 1031u);
  // Further back than the window: read as a very long time forwards.
  (void)token_bucket_rw_refill(&b, 1031 - 300001);
  EXPECT_EQ(b.read_bucket.bucket, 5000);
  EXPECT_EQ(b.write_bucket.bucket, 5000);
}

TEST(TokenBucket, DecrementEdges)
{
  token_bucket_raw_t r = {0};
  EXPECT_EQ(token_bucket_raw_dec(&r, 10), 0);  // held no tokens
  EXPECT_EQ(r.bucket, -10);
  r.bucket = 100;
  // A level of exactly zero counts as empty.
  EXPECT_EQ(token_bucket_raw_dec(&r, 100), 1);
  EXPECT_EQ(r.bucket, 0);
  r.bucket = 100;
  EXPECT_EQ(token_bucket_raw_dec(&r, -5), 0);  // reported as a bug, no change
  EXPECT_EQ(r.bucket, 100);
  // A huge amount saturates instead of wrapping round to a positive level.
  r.bucket = -2000000000;
  EXPECT_EQ(token_bucket_raw_dec(&r, 2000000000), 0);
  EXPECT_EQ(r.bucket, INT32_MIN);
  EXPECT_EQ(token_bucket_raw_dec(&r, SSIZE_MAX), 0);
  EXPECT_EQ(r.bucket, INT32_MIN);
}

TEST(TokenBucket, RefillFromFloorStaysInRange)
{
  token_bucket_rw_t b;
  token_bucket_rw_init(&b, 1000000, INT32_MAX, 0);
  b.read_bucket.bucket = INT32_MIN;
  // One step short of filling: the sum exceeds INT32_MAX in between.
  const uint32_t steps = uint32_t((uint64_t(INT32_MAX) - INT32_MIN) / b.cfg.rate);
  // The tokens added, 255820 * 16789 = 4294961980, don't fit in int32_t, though the final level,
  // 2147478332, does.
  EXPECT_EQ(token_bucket_raw_refill_steps(&b.read_bucket, &b.cfg, steps), 1);
  EXPECT_GT(b.read_bucket.bucket, 0);
  EXPECT_LE(b.read_bucket.bucket, INT32_MAX);
}

TEST(TokenBucket, AdjustNeverRaisesAndBurstIsCapped)
{
  token_bucket_rw_t b;
  token_bucket_rw_init(&b, 1000, 5000, 0);
  b.write_bucket.bucket = 100;
  // Lowering the burst cuts the read level to 2000; raising it later adds no tokens.
  token_bucket_rw_adjust(&b, 1000, 2000);
  EXPECT_EQ(b.read_bucket.bucket, 2000);
  EXPECT_EQ(b.write_bucket.bucket, 100);
  token_bucket_rw_adjust(&b, 1000, 9000);
  EXPECT_EQ(b.read_bucket.bucket, 2000);

  token_bucket_cfg_t cfg;
  token_bucket_cfg_init(&cfg, 5, 4294967295u);
  EXPECT_EQ(cfg.burst, INT32_MAX);
}

TEST(TokenBucket, ZeroRateNeverRefills)
{
  token_bucket_cfg_t cfg;
  token_bucket_cfg_init(&cfg, 0, 100);  // reported as a bug, stored
  token_bucket_raw_t r = {-5};
  // The rate here is already per step and skips the floor of one, so 1000 steps add nothing.
  EXPECT_EQ(token_bucket_raw_refill_steps(&r, &cfg, 1000), 0);
  EXPECT_EQ(r.bucket, -5);
}

}  // namespace
