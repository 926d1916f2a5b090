#pragma once
// Token buckets for bandwidth limits: a level of tokens (bytes) that traffic
// spends and that refills at a configured rate, never above a burst size.
// Time is the coarse monotonic stamp; refills happen in whole steps of 16
// stamp units (about 16.8 ms).

#include <sys/types.h>

#include <cstdint>

struct token_bucket_cfg_t {
  uint32_t rate;  // tokens per refill step
  int32_t burst;  // most tokens a bucket may hold
};

struct token_bucket_raw_t {
  int32_t bucket;  // may be negative after traffic larger than the level
};

struct token_bucket_rw_t {
  token_bucket_cfg_t cfg;
  token_bucket_raw_t read_bucket;
  token_bucket_raw_t write_bucket;
  uint32_t last_refilled_at_timestamp;
};

void token_bucket_cfg_init(token_bucket_cfg_t *cfg, uint32_t rate, uint32_t burst);
void token_bucket_raw_reset(token_bucket_raw_t *bucket, const token_bucket_cfg_t *cfg);
void token_bucket_raw_adjust(token_bucket_raw_t *bucket, const token_bucket_cfg_t *cfg);
// 1 if the level went from 0 or below to above 0, else 0.
int token_bucket_raw_refill_steps(token_bucket_raw_t *bucket, const token_bucket_cfg_t *cfg,
                                  uint32_t elapsed_steps);
// 1 if this emptied a bucket that had tokens, else 0.
int token_bucket_raw_dec(token_bucket_raw_t *bucket, ssize_t n);

// `rate` is in tokens per second here.
void token_bucket_rw_init(token_bucket_rw_t *bucket, uint32_t rate, uint32_t burst,
                          uint32_t now_ts);
void token_bucket_rw_adjust(token_bucket_rw_t *bucket, uint32_t rate, uint32_t burst);
void token_bucket_rw_reset(token_bucket_rw_t *bucket, uint32_t now_ts);
// Flags: 1 when the read bucket became non-empty, 2 the same for writing.
int token_bucket_rw_refill(token_bucket_rw_t *bucket, uint32_t now_ts);
int token_bucket_rw_dec_read(token_bucket_rw_t *bucket, ssize_t n);
int token_bucket_rw_dec_write(token_bucket_rw_t *bucket, ssize_t n);
// Flags: 1 when the read bucket was emptied by this call, 2 the write bucket.
int token_bucket_rw_dec(token_bucket_rw_t *bucket, ssize_t n_read, ssize_t n_written);

inline int32_t token_bucket_rw_get_read(const token_bucket_rw_t *bucket)
{
  return bucket->read_bucket.bucket;
}
inline int32_t token_bucket_rw_get_write(const token_bucket_rw_t *bucket)
{
  return bucket->write_bucket.bucket;
}
